#include "webshell/file_probe.h"

#include <windows.h>

#include <string>

#include "unique_handle_win32.h"

namespace webshell {

bool file_holds_exactly(const std::filesystem::path& path, std::string_view expected) {
  // Every sharing mode, so the writer is never disturbed; a link is opened as itself, never
  // followed. Named pipes live in their own namespace, never in a folder, so no open can block.
  win32::UniqueHandle file(CreateFileW(
      path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
          0) {
    return false;
  }
  // At most one byte more than expected: a longer file cannot match, however large.
  std::string content(expected.size() + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    DWORD got = 0;
    if (!ReadFile(file.get(), content.data() + filled, static_cast<DWORD>(content.size() - filled),
                  &got, nullptr) ||
        got == 0) {
      break;
    }
    filled += got;
  }
  content.resize(filled);
  return content == expected;
}

}  // namespace webshell
