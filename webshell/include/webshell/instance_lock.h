#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "webshell/error.h"

namespace webshell {

// A later start's request to come forward. Answering it tells that start it was heard; a
// request dropped unanswered tells it nothing and it gives up at its own limit.
class RaiseRequest {
 public:
  explicit RaiseRequest(int fd) : fd_(fd) {}
  RaiseRequest(RaiseRequest&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RaiseRequest& operator=(RaiseRequest&&) = delete;
  RaiseRequest(const RaiseRequest&) = delete;
  ~RaiseRequest();

  void answer();

 private:
  int fd_;
};

// One running application per directory. The first process to take the lock holds it until
// it ends; the system drops the lock with the process, so a holder that was killed leaves
// nothing that blocks the next start. The holder listens on a local socket beside the lock,
// open only to the same user, for later starts asking it to come forward.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // Takes "<name>.lock" in the directory (which must exist) and listens on "<name>.sock".
  // Nothing when another living process holds the lock.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& directory,
                                                     std::string_view name);

  // Becomes readable when a later start is waiting; for the event loop's watch.
  int request_descriptor() const { return listener_; }
  // The next waiting request, if any. Never blocks.
  std::optional<RaiseRequest> next_request();

 private:
  InstanceLock(int lock, int listener, std::filesystem::path socket_path);

  int lock_ = -1;
  int listener_ = -1;
  std::filesystem::path socket_path_;
};

// From a later start: asks the lock's holder to come forward and waits for its answer. The
// holder may still be starting; the request is retried until the limit.
Result<> ask_to_come_forward(const std::filesystem::path& directory,
                             std::string_view name,
                             std::chrono::milliseconds limit);

}  // namespace webshell
