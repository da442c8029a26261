#pragma once

// What only the POSIX side of the layer offers: the GTK backend, the executable's module loader
// and the POSIX parts of the layer use these; no other platform has them.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "webshell/error.h"
#include "webshell/process.h"

namespace webshell {

// SIGINT and SIGTERM held back from hold until release, which restores the mask the process
// had, for a stretch where children have started but the event loop cannot yet hear a signal.
// A signal that came in between is delivered on release. Release without hold does nothing.
void hold_termination_signals();
void release_termination_signals();

// The event loop's own handlers of SIGINT and SIGTERM: each marks the process as asked to end
// (termination_signalled) the moment the signal lands, and makes the returned descriptor
// readable, for the loop to end the process in order. Stopping puts back the handlers there
// were before; the mark stays.
Result<int> listen_for_termination_signals();
void stop_listening_for_termination_signals();
// Empties the descriptor once the loop has heard it.
void drain_termination_signals(int fd);

// Becomes readable once the child has ended, without reaping it (a process descriptor on
// Linux), so the event loop can notice the end and the child can then be reaped at once.
class ExitDescriptor {
 public:
  explicit ExitDescriptor(int fd) : fd_(fd) {}
  ExitDescriptor(ExitDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ExitDescriptor& operator=(ExitDescriptor&&) = delete;
  ExitDescriptor(const ExitDescriptor&) = delete;
  ~ExitDescriptor();

  static Result<ExitDescriptor> open(const ChildProcess& child);
  int get() const { return fd_; }

 private:
  int fd_;
};

// Keeps the environment as the process was started with it, before the process changes its
// own (the engine's renderer switches): the desktop's opener and what it starts get this one.
void remember_inherited_environment(Environment environment);

// spawn_detached with this environment rather than the process's own; nullptr for its own.
Result<> spawn_detached_with(const std::string& program,
                             const std::vector<std::string>& arguments,
                             const Environment* environment);

// Gives a file made private by mkstemp the mode a plain create gives it (0666 less the umask),
// so that what the user keeps looks like every other file of theirs.
void give_umask_mode(int fd);

// Fails, with a phrase naming the path, when a user other than this one or root could change
// what the path holds: it is writable by its group or by others, or another user owns it. Links
// are followed: the checked file is the one that will be opened. For code the process loads.
Result<> check_only_owner_can_change(const std::filesystem::path& path);

}  // namespace webshell
