/*
 * Hooks two descriptors into the backend's loop: one that becomes readable when a child process
 * ends, which runs the caller's predicate, and the instance lock's request descriptor, which
 * brings the application forward once for each queued request.
 */
#include "webshell/watches.h"

#include <memory>
#include <utility>

namespace webshell {

Result<> watch_child_exit(Backend& backend,
                          const ChildProcess& child,
                          std::function<bool()> ended) {
  auto watch = ExitDescriptor::open(child);
  if (!watch) {
    return std::unexpected(watch.error());
  }
  // The number is read before the descriptor is moved into shared ownership below.
  int fd = watch->get();
  // The callback owns the descriptor: it closes when the watch ends.
  auto owned = std::make_shared<ExitDescriptor>(std::move(*watch));
  backend.watch_descriptor(fd, [owned, ended = std::move(ended)] { return ended(); });
  return {};
}

void serve_raise_requests(Backend& backend,
                          InstanceLock& lock,
                          std::function<void()> come_forward) {
  int fd = lock.request_descriptor();
  if (fd < 0) {
    return;
  }
  backend.watch_descriptor(fd, [&lock, come_forward = std::move(come_forward)] {
    // Drains every queued request on one wake-up, answering each only after the application has
    // come forward.
    while (auto request = lock.next_request()) {
      come_forward();
      request->answer();
    }
    return true;
  });
}

}  // namespace webshell
