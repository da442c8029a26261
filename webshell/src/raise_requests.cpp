// The event loop's side of one shell per data root, alike on every platform: the lock's
// waitable says a later start is asking, and each request is answered once the shell has come
// forward, or with the news that it has no window to bring forward yet.

#include "webshell/watches.h"

#include <functional>
#include <utility>

namespace webshell {

void serve_raise_requests(Backend& backend,
                          InstanceLock& lock,
                          std::function<RaiseAnswer()> come_forward) {
  Waitable waiting = lock.request_waitable();
  if (waiting == -1) {
    return;
  }
  // Removed when the loop ends, which the lock outlives.
  backend.add_waitable(waiting, [&lock, come_forward = std::move(come_forward)] {
    while (auto request = lock.next_request()) {
      request->answer(come_forward());
    }
  });
}

}  // namespace webshell
