#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "webshell/error.h"
#include "webshell/event_loop.h"

namespace webshell {

// What the holder tells a later start that asked it to come forward.
enum class RaiseAnswer {
  kRaised,    // its window came forward
  kWhenOpen,  // it has no window yet (it is still starting); the first one comes forward
};

// The words a holder writes back for each answer, the same over every platform's channel, and
// the answer a complete reply names (nothing while it is incomplete or unknown).
std::string_view raise_answer_text(RaiseAnswer answer);
std::optional<RaiseAnswer> read_raise_answer(std::string_view reply);

// The failure of a request the holder left unanswered for LIMIT, alike on every platform, and
// whether a failure is that one (a start that asks in slices restates it for its whole wait).
Error no_raise_answer(std::chrono::milliseconds limit);
bool is_no_raise_answer(const Error& error);

// A later start's request to come forward. Answering it tells that start it was heard; a
// request dropped unanswered tells it nothing and it gives up at its own limit.
class RaiseRequest {
 public:
  // The connection the request came on: a socket (POSIX) or a pipe handle (Windows); -1 for none.
  explicit RaiseRequest(Waitable channel) : channel_(channel) {}
  RaiseRequest(RaiseRequest&& other) noexcept : channel_(std::exchange(other.channel_, -1)) {}
  RaiseRequest& operator=(RaiseRequest&&) = delete;
  RaiseRequest(const RaiseRequest&) = delete;
  ~RaiseRequest();

  void answer(RaiseAnswer what);

 private:
  Waitable channel_;
};

// One running application per directory. The first process to take the lock holds it until
// it ends; the system drops the lock with the process, so a holder that was killed leaves
// nothing that blocks the next start. The holder listens for later starts asking it to come
// forward on a channel open only to the same user: a local socket beside the lock file (POSIX),
// or a named pipe beside a named mutex in the session's namespace, both named after the
// directory (Windows).
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // Takes "<name>.lock" in the directory (which must exist) and listens on "<name>.sock"; on
  // Windows the mutex and the pipe stand for the two. Nothing when another living process
  // holds the lock.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& directory,
                                                     std::string_view name);

  // Becomes readable (POSIX) or signalled (Windows) when a later start is waiting; for the
  // event loop's watch. -1 when the holder could not listen. Windows: it also signals a caller
  // that has connected but not yet asked, for which next_request gives nothing yet.
  Waitable request_waitable() const;
  // The next waiting request, if any. Never blocks.
  std::optional<RaiseRequest> next_request();

  // What the holder keeps, in each platform's own terms.
  struct Held;

 private:
  explicit InstanceLock(std::unique_ptr<Held> held);

  std::unique_ptr<Held> held_;
};

// From a later start: asks the lock's holder to come forward and waits for its answer. The
// holder may not listen yet; the request is retried until the limit.
Result<RaiseAnswer> ask_to_come_forward(const std::filesystem::path& directory,
                                        std::string_view name,
                                        std::chrono::milliseconds limit);

}  // namespace webshell
