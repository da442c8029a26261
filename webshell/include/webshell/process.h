#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webshell/error.h"

namespace webshell {

// How a child ended.
struct ExitStatus {
  enum class Kind { kExited, kSignaled };
  Kind kind = Kind::kExited;
  int value = 0;  // the exit code or the signal number

  // "exit code: 3" (hexadecimal with "0x" when the top bit is set), or
  // "killed by signal SIGKILL".
  std::string describe() const;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The calling process's environment, in its order.
Environment current_environment();

// Sets a variable: an existing entry is removed and the new one appended, so variables set in
// sequence appear in that sequence after the inherited ones.
void set_variable(Environment& env, std::string name, std::string value);

struct LaunchSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without argv[0]
  std::filesystem::path working_directory;
  Environment environment;
};

// A started child process. It is owned: a child that is still running when its owner is
// destroyed is killed and reaped, so no error path leaves a service or a zombie behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid) : pid_(pid) {}
  // Windows: the process handle and the job object that ends the child with its owner (both
  // HANDLEs, opaque here so that no system header leaks into the shell).
  ChildProcess(int pid, void* process, void* job) : pid_(pid), process_(process), job_(job) {}
  // The exit status moves along: a moved child that had already been reaped must not be
  // killed or waited for again, since its pid may by then belong to another process.
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        process_(std::exchange(other.process_, nullptr)),
        job_(std::exchange(other.job_, nullptr)),
        status_(std::exchange(other.status_, std::nullopt)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }

  // Without blocking: the exit status once the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Ends the child forcibly. Killing a child that has already ended is not an error.
  Result<> kill();
  // Blocks until the child has ended and returns how.
  Result<ExitStatus> wait();

 private:
  int pid_ = -1;
  void* process_ = nullptr;
  void* job_ = nullptr;
  std::optional<ExitStatus> status_;
};

// Becomes readable once the child has ended, without reaping it (a process descriptor on
// Linux), so the event loop can notice the end and the owner can then reap it at once.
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

// Starts a child with exactly this program, arguments, directory and environment; standard
// streams are inherited. The child is told to die with its parent.
Result<ChildProcess> spawn(const LaunchSpec& launch);

// The running process's id, as the system numbers processes.
std::uint64_t current_process_id();

// Starts a program found by name on PATH and forgets it; it is reaped without waiting on it.
Result<> spawn_detached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace webshell
