// The file and child-exit watches of the event loop, with inotify and process file descriptors.

#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "webshell/app.h"

namespace webshell {

namespace {

// Closes the descriptor once the last source callback that uses it is gone.
std::shared_ptr<int> owned(int fd) {
  return std::shared_ptr<int>(new int(fd), [](int* held) {
    close(*held);
    delete held;
  });
}

// Reads the queued events and says whether one of them names the file.
bool names_file(int fd, const std::string& name) {
  alignas(inotify_event) std::array<char, 4096> buffer;
  bool named = false;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return named;
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      if (event->len > 0 && name == event->name) {
        named = true;
      }
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

Result<EventSource> App::watch_file(const std::filesystem::path& file, SourceCallback changed) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return fail(system_error_text(errno));
  }
  auto watch = owned(fd);
  // The directory is watched, not the file: a writer that renames its work into place
  // replaces the file, and a watch on the old one would never fire.
  std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
  if (inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return fail(system_error_text(errno));
  }
  SourceId id = backend_->add_waitable(
      fd, [watch, name = file.filename().string(), changed = std::move(changed)] {
        if (names_file(*watch, name)) {
          changed();
        }
      });
  return EventSource(*backend_, id);
}

Result<EventSource> App::watch_child(const ChildProcess& child,
                                     std::function<void(ExitStatus)> ended) {
  if (child.pid() <= 0) {
    return fail("no child process to watch");
  }
  // Readable once the child has ended; unlike a wait, it does not reap it, so the shared
  // record decides who does.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0));
  if (fd < 0) {
    return fail(system_error_text(errno));
  }
  auto watch = owned(fd);
  auto own_id = std::make_shared<SourceId>(0);
  Backend* backend = backend_.get();
  SourceId id = backend_->add_waitable(
      fd, [watch, own_id, backend, shared = child.share(), ended = std::move(ended)] {
        auto state = shared.lock();
        if (!state) {
          backend->remove_source(*own_id);
          return;
        }
        auto status = try_reap(*state);
        if (status && !status->has_value()) {
          return;  // not ended after all
        }
        // A process file descriptor stays readable: the watch has done its one job.
        backend->remove_source(*own_id);
        if (status) {
          ended(**status);
        }
      });
  *own_id = id;
  return EventSource(*backend_, id);
}

}  // namespace webshell
