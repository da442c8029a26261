#include "webshell/change_watch.h"

#include <windows.h>

#include <array>
#include <string>
#include <thread>

#include "text_win32.h"
#include "unique_handle_win32.h"

namespace webshell {

namespace {

using Clock = std::chrono::steady_clock;
using win32::UniqueHandle;

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

}  // namespace

// The directory is watched, not the file: a writer that renames its work into place replaces
// the file, and a watch on the old one would never fire.
struct ChangeWatch::Watched {
  std::wstring name;
  UniqueHandle directory;
  UniqueHandle directory_changed;  // the event the overlapped read signals
  OVERLAPPED pending{};
  bool reading = false;
  alignas(DWORD) std::array<std::byte, 16384> buffer;
  UniqueHandle child;

  ~Watched() {
    if (reading) {
      // The system writes into the buffer until the read is cancelled: wait for that.
      CancelIoEx(directory.get(), &pending);
      DWORD ignored = 0;
      GetOverlappedResult(directory.get(), &pending, &ignored, TRUE);
    }
  }

  // Queues the next read of changes; a directory that cannot be read is no longer watched.
  void read_changes() {
    reading = false;
    if (!directory.valid()) {
      return;
    }
    ResetEvent(directory_changed.get());
    pending = OVERLAPPED{};
    pending.hEvent = directory_changed.get();
    if (ReadDirectoryChangesW(directory.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                              FALSE, kChanges, nullptr, &pending, nullptr)) {
      reading = true;
    } else {
      directory.reset();
    }
  }

  // Collects the finished read and says whether it names the file; then reads on.
  bool names_file() {
    DWORD got = 0;
    bool completed = GetOverlappedResult(directory.get(), &pending, &got, FALSE);
    reading = false;
    if (!completed) {
      directory.reset();
      return false;
    }
    // Nothing read means the system's buffer overflowed and the names are lost: any of them
    // may have been the file.
    bool named = got == 0;
    for (DWORD offset = 0; got > 0 && offset < got;) {
      const auto* event = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer.data() + offset);
      std::wstring_view changed(event->FileName, event->FileNameLength / sizeof(wchar_t));
      if ((event->Action == FILE_ACTION_ADDED || event->Action == FILE_ACTION_MODIFIED ||
           event->Action == FILE_ACTION_RENAMED_NEW_NAME) &&
          win32::compare_ignoring_case(changed, name) == 0) {
        named = true;
      }
      if (event->NextEntryOffset == 0) {
        break;
      }
      offset += event->NextEntryOffset;
    }
    read_changes();
    return named;
  }
};

ChangeWatch::ChangeWatch(const std::filesystem::path& file, const ChildProcess& child)
    : watched_(std::make_unique<Watched>()) {
  watched_->name = file.filename().wstring();
  std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
  watched_->directory.reset(
      CreateFileW(directory.wstring().c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  watched_->directory_changed.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!watched_->directory_changed.valid()) {
    watched_->directory.reset();
  }
  watched_->read_changes();
  // The child's handle is signalled when it ends. The owner keeps its own handle open, so the
  // id cannot have passed to another process in the meantime.
  if (child.pid() > 0) {
    watched_->child.reset(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid())));
  }
}

ChangeWatch::~ChangeWatch() = default;

void ChangeWatch::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return;
    }
    std::array<HANDLE, 2> handles{};
    DWORD count = 0;
    if (watched_->child.valid()) {
      handles[count++] = watched_->child.get();
    }
    if (watched_->reading) {
      handles[count++] = watched_->directory_changed.get();
    }
    if (count == 0) {
      std::this_thread::sleep_for(left);
      return;
    }
    DWORD ready =
        WaitForMultipleObjects(count, handles.data(), FALSE, static_cast<DWORD>(left.count()));
    if (ready == WAIT_TIMEOUT) {
      continue;
    }
    if (ready >= WAIT_OBJECT_0 + count) {
      // Nothing can be watched after all: sleep out the interval.
      std::this_thread::sleep_for(left);
      return;
    }
    if (handles[ready - WAIT_OBJECT_0] == watched_->child.get()) {
      return;
    }
    if (watched_->names_file()) {
      return;
    }
  }
}

}  // namespace webshell
