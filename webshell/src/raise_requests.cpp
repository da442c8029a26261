// The event loop's side of one shell per data root, alike on every platform: the lock's
// waitable says a later start is asking, and each request is answered once the shell has come
// forward, or with the news that it has no window to bring forward yet.

#include "webshell/instance_lock.h"
#include "webshell/process.h"
#include "webshell/watches.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace webshell {

namespace {
constexpr std::string_view kRaised = "raised\n";
constexpr std::string_view kWhenOpen = "starting\n";
constexpr std::string_view kNoAnswer = "the running instance did not answer within {} seconds";
}  // namespace

Error no_raise_answer(std::chrono::milliseconds limit) {
  return {fmt::format(fmt::runtime(kNoAnswer),
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
}

bool is_no_raise_answer(const Error& error) {
  return error.message.starts_with(kNoAnswer.substr(0, kNoAnswer.find("{}")));
}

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
                          std::function<std::optional<RaiseAnswer>()> come_forward) {
  Waitable waiting = lock.request_waitable();
  if (waiting == -1) {
    return;
  }
  // Removed when the loop ends, which the lock outlives.
  backend.add_waitable(waiting, [&lock, come_forward = std::move(come_forward)] {
    while (auto request = lock.next_request()) {
      // Asked to end, though maybe not yet heard by the loop: a window brought forward now would
      // close at once. Unanswered, the asker takes the data root over once this shell lets go.
      if (termination_signalled()) {
        continue;
      }
      if (auto answer = come_forward()) {
        request->answer(*answer);
      }
    }
  });
}

}  // namespace webshell
