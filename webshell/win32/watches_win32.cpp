// The event loop's watches, with Windows handles: an overlapped ReadDirectoryChangesW whose
// event is signalled when the folder changes, the child's process handle, and the instance
// lock's pipe event.

#include <windows.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "text_win32.h"
#include "unique_handle_win32.h"
#include "webshell/watches.h"

namespace webshell {

namespace {

using win32::UniqueHandle;

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

Waitable as_waitable(HANDLE handle) {
  return reinterpret_cast<Waitable>(handle);
}

// The folder's pending read of changes. The directory is watched, not the file: a writer that
// renames its work into place replaces the file, and a watch on the old one would never fire.
struct FolderWatch {
  std::wstring name;
  UniqueHandle directory;
  UniqueHandle changed;  // manual-reset: signalled until the next read is queued
  OVERLAPPED pending{};
  bool reading = false;
  alignas(DWORD) std::array<std::byte, 16384> buffer;

  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() {
    if (reading) {
      // The system writes into the buffer until the read is cancelled: wait for that.
      CancelIoEx(directory.get(), &pending);
      DWORD ignored = 0;
      GetOverlappedResult(directory.get(), &pending, &ignored, TRUE);
    }
  }

  bool read_changes() {
    reading = false;
    ResetEvent(changed.get());
    pending = OVERLAPPED{};
    pending.hEvent = changed.get();
    reading =
        ReadDirectoryChangesW(directory.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                              FALSE, kChanges, nullptr, &pending, nullptr) != 0;
    return reading;
  }

  // Collects a finished read, says whether it names the file, and reads on. A folder that can
  // no longer be read (removed, say) leaves the event reset, so the loop does not spin on it.
  bool names_file() {
    if (!reading) {
      ResetEvent(changed.get());
      return false;
    }
    DWORD got = 0;
    if (!GetOverlappedResult(directory.get(), &pending, &got, FALSE)) {
      if (GetLastError() == ERROR_IO_INCOMPLETE) {
        return false;
      }
      reading = false;
      ResetEvent(changed.get());
      return false;
    }
    // Nothing read means the system's buffer overflowed and the names are lost: any of them
    // may have been the file.
    bool named = got == 0;
    for (DWORD offset = 0; got > 0 && offset < got;) {
      const auto* event = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer.data() + offset);
      std::wstring_view entry(event->FileName, event->FileNameLength / sizeof(wchar_t));
      if ((event->Action == FILE_ACTION_ADDED || event->Action == FILE_ACTION_MODIFIED ||
           event->Action == FILE_ACTION_RENAMED_NEW_NAME) &&
          win32::compare_ignoring_case(entry, name) == 0) {
        named = true;
      }
      if (event->NextEntryOffset == 0) {
        break;
      }
      offset += event->NextEntryOffset;
    }
    if (!read_changes()) {
      ResetEvent(changed.get());
    }
    return named;
  }
};

}  // namespace

Result<EventSource> watch_file(Backend& backend,
                               const std::filesystem::path& file,
                               SourceCallback changed) {
  auto watch = std::make_shared<FolderWatch>();
  watch->name = file.filename().wstring();
  std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
  watch->directory.reset(CreateFileW(directory.wstring().c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!watch->directory.valid()) {
    return fail(win32::error_text(GetLastError()));
  }
  watch->changed.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!watch->changed.valid() || !watch->read_changes()) {
    return fail(win32::error_text(GetLastError()));
  }
  Waitable event = as_waitable(watch->changed.get());
  SourceId id = backend.add_waitable(event, [watch, changed = std::move(changed)] {
    if (watch->names_file()) {
      changed();
    }
  });
  return EventSource(backend, id);
}

Result<EventSource> watch_child_exit(Backend& backend,
                                     const ChildProcess& child,
                                     std::function<void(ExitStatus)> ended) {
  auto shared = child.share();
  auto state = shared.lock();
  if (!state || state->status || state->process == nullptr) {
    return fail("no running child process to watch");
  }
  // A handle of the watch's own: the owner may let go of the child (closing its handle) while
  // the source is still registered with the loop.
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(state->process),
                       GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0)) {
    return fail(win32::error_text(GetLastError()));
  }
  auto process = std::make_shared<UniqueHandle>(own);
  auto own_id = std::make_shared<SourceId>(0);
  Backend* loop = &backend;
  SourceId id = backend.add_waitable(
      as_waitable(own),
      [process, own_id, loop, shared = std::move(shared), ended = std::move(ended)] {
        auto state = shared.lock();
        if (!state) {
          loop->remove_source(*own_id);
          return;
        }
        auto status = try_reap(*state);
        if (status && !status->has_value()) {
          return;  // not ended after all
        }
        // A process handle stays signalled: the watch has done its one job.
        loop->remove_source(*own_id);
        if (status) {
          ended(**status);
        }
      });
  *own_id = id;
  return EventSource(backend, id);
}

}  // namespace webshell
