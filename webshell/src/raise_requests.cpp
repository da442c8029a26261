// The event loop's side of one shell per data root, alike on every platform: the lock's
// waitable says a later start is asking, and each request is answered once the shell has come
// forward, or with the news that it has no window to bring forward yet.

#include "webshell/watches.h"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace webshell {

namespace {
constexpr std::string_view kRaised = "raised\n";
constexpr std::string_view kWhenOpen = "starting\n";
}  // namespace

std::string_view raise_answer_text(RaiseAnswer answer) {
  return answer == RaiseAnswer::kRaised ? kRaised : kWhenOpen;
}

std::optional<RaiseAnswer> read_raise_answer(std::string_view reply) {
  if (reply == kRaised) {
    return RaiseAnswer::kRaised;
  }
  if (reply == kWhenOpen) {
    return RaiseAnswer::kWhenOpen;
  }
  return std::nullopt;
}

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
