#include "webshell/atomic_file.h"

#include <windows.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "text_win32.h"
#include "unique_handle_win32.h"

namespace webshell {

namespace {

constexpr std::string_view kWriteFailed = "could not write {}: {}";

// Tries this many fresh names before giving up on finding an unused temporary one.
constexpr int kNameAttempts = 100;

Result<> failed(const std::filesystem::path& path, DWORD error) {
  return fail(fmt::format(fmt::runtime(kWriteFailed), path.string(), win32::error_text(error)));
}

// Owns the temporary file until it has been moved into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      name_ = target.wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(counter.fetch_add(1) ^ GetTickCount()) + L".tmp";
      // Write-through: the data is on the disk when WriteFile returns, not only in the cache.
      file_.reset(CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
      if (file_.valid() || GetLastError() != ERROR_FILE_EXISTS) {
        break;
      }
    }
  }
  ~TemporaryFile() {
    file_.reset();
    if (!kept_) {
      DeleteFileW(name_.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool opened() const { return file_.valid(); }
  HANDLE handle() const { return file_.get(); }
  const std::wstring& name() const { return name_; }
  void close_now() { file_.reset(); }
  void keep() { kept_ = true; }

 private:
  std::wstring name_;
  win32::UniqueHandle file_;
  bool kept_ = false;
};

}  // namespace

Result<> replace_file(const std::filesystem::path& path, std::string_view content) {
  TemporaryFile temporary(path);
  if (!temporary.opened()) {
    return failed(path, GetLastError());
  }
  while (!content.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(temporary.handle(), content.data(), chunk, &written, nullptr)) {
      return failed(path, GetLastError());
    }
    content.remove_prefix(written);
  }
  if (!FlushFileBuffers(temporary.handle())) {
    return failed(path, GetLastError());
  }
  temporary.close_now();
  // A rename within one directory, which NTFS carries out at once; write-through returns only
  // once the rename is on the disk too.
  if (!MoveFileExW(temporary.name().c_str(), path.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed(path, GetLastError());
  }
  temporary.keep();
  return {};
}

}  // namespace webshell
