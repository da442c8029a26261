#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "webshell/process.h"

namespace webshell {

// Lets a polling loop sleep until what it polls for may have changed: a file written or
// renamed into place, or a child process ending. A wake is only a hint, after which the caller
// checks as usual; and whatever cannot be watched (a missing directory, an old kernel) is
// simply not watched, so the caller's own interval stays the upper bound of every wait.
class ChangeWatch {
 public:
  ChangeWatch(const std::filesystem::path& file, const ChildProcess& child);
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // Returns once `timeout` has passed, or earlier when the file has been closed after writing
  // or renamed into place, or the child has ended (from then on, at once).
  void wait_for(std::chrono::milliseconds timeout);

 private:
  // The system's handles for the directory and the child; each platform defines its own.
  struct Watched;
  std::unique_ptr<Watched> watched_;
};

}  // namespace webshell
