// The event loop's watches, with inotify and process file descriptors.

#include "webshell/posix.h"
#include "webshell/watches.h"

#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

namespace webshell {

namespace {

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

Result<EventSource> watch_file(Backend& backend,
                               const std::filesystem::path& file,
                               SourceCallback changed) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return fail(system_error_text(errno));
  }
  // Closed once the source and its callback are gone.
  auto watch = std::shared_ptr<int>(new int(fd), [](int* held) {
    close(*held);
    delete held;
  });
  // The directory is watched, not the file: a writer that renames its work into place
  // replaces the file, and a watch on the old one would never fire.
  std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
  if (inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return fail(system_error_text(errno));
  }
  SourceId id = backend.add_waitable(
      fd, [watch, name = file.filename().string(), changed = std::move(changed)] {
        if (names_file(*watch, name)) {
          changed();
        }
      });
  return EventSource(backend, id);
}

namespace {

constexpr auto kExitPollNanoseconds = 100'000'000L;

// The watch of a child's end where no process descriptor can be had: a periodic timer
// descriptor, at which the child is asked without blocking whether it has ended.
Result<EventSource> poll_child_exit(Backend& backend,
                                    std::weak_ptr<ChildProcess::State> shared,
                                    std::function<void(ExitStatus)> ended) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    return fail(system_error_text(errno));
  }
  auto timer = std::shared_ptr<int>(new int(fd), [](int* held) {
    close(*held);
    delete held;
  });
  itimerspec period{{0, kExitPollNanoseconds}, {0, kExitPollNanoseconds}};
  if (timerfd_settime(fd, 0, &period, nullptr) != 0) {
    return fail(system_error_text(errno));
  }
  auto own_id = std::make_shared<SourceId>(0);
  Backend* loop = &backend;
  SourceId id = backend.add_waitable(
      fd, [timer, own_id, loop, shared = std::move(shared), ended = std::move(ended)] {
        std::uint64_t expirations = 0;
        (void)read(*timer, &expirations, sizeof expirations);
        auto state = shared.lock();
        if (!state) {
          loop->remove_source(*own_id);
          return;
        }
        auto status = try_reap(*state);
        if (status && !status->has_value()) {
          return;  // still running
        }
        loop->remove_source(*own_id);
        if (status) {
          ended(**status);
        }
      });
  *own_id = id;
  return EventSource(backend, id);
}

}  // namespace

Result<EventSource> watch_child_exit(Backend& backend,
                                     const ChildProcess& child,
                                     std::function<void(ExitStatus)> ended) {
  auto shared = child.share();
  if (auto state = shared.lock(); !state || state->status) {
    // A reaped pid may already name another process.
    return fail("no running child process to watch");
  }
  // Readable once the child has ended; unlike a wait, it does not reap it, so the shared
  // record decides who does.
  auto opened = ExitDescriptor::open(child);
  if (!opened) {
    // A kernel without process descriptors: ask the child every so often instead.
    return poll_child_exit(backend, std::move(shared), std::move(ended));
  }
  int fd = opened->get();
  auto descriptor = std::make_shared<ExitDescriptor>(std::move(*opened));
  auto own_id = std::make_shared<SourceId>(0);
  Backend* loop = &backend;
  SourceId id = backend.add_waitable(
      fd, [descriptor, own_id, loop, shared = std::move(shared), ended = std::move(ended)] {
        auto state = shared.lock();
        if (!state) {
          loop->remove_source(*own_id);
          return;
        }
        auto status = try_reap(*state);
        if (status && !status->has_value()) {
          return;  // not ended after all
        }
        // A process descriptor stays readable: the watch has done its one job.
        loop->remove_source(*own_id);
        if (status) {
          ended(**status);
        }
      });
  *own_id = id;
  return EventSource(backend, id);
}

}  // namespace webshell
