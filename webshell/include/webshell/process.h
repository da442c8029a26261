#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The calling process's environment now, in its order.
Environment current_environment();

// Whether the operator asked this process to end (SIGINT or SIGTERM on POSIX) while such
// requests were held back; a request found is taken, so it ends the process only through the
// caller's own orderly end. Never on Windows, where nothing holds them back.
bool take_termination_request();

// Whether the operator has asked this process to end (SIGINT or SIGTERM on POSIX; Ctrl+C,
// Ctrl+Break or the console closing on Windows) while its event loop listened, whether or not
// the loop has handled the request yet.
bool termination_signalled();

// Whether two variable names name the same variable, as the system compares them: exactly on
// POSIX, without regard to case on Windows (where "Path" and "PATH" are one variable).
bool same_variable_name(std::string_view a, std::string_view b);

// The calling process's variable, as UTF-8 whatever the system's code page; nothing when unset.
std::optional<std::string> environment_variable(std::string_view name);

// The character that separates the folders of a search path such as PATH: ':' on POSIX, ';' on
// Windows, where ':' belongs to every drive letter.
char path_list_separator();

// Sets a variable: an existing entry is removed and the new one appended, so variables set in
// sequence appear in that sequence after the inherited ones.
void set_variable(Environment& env, std::string name, std::string value);

struct LaunchPlan {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without argv[0]
  std::filesystem::path working_directory;
  Environment environment;
};

// A started child process. It is owned: a child that is still running when its owner is
// destroyed is killed and reaped, so no error path leaves a service or a zombie behind.
// The pid and the exit status live in one shared record, so a child-exit watch on the event
// loop and the owner see the same status and the child is reaped exactly once; a reaped pid is
// never signalled or waited for again, since it may by then belong to another process.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid);
  // Windows: the process handle and the job object that ends the child with its owner (both
  // HANDLEs, opaque here so that no system header leaks into the shell).
  ChildProcess(int pid, void* process, void* job);
  ChildProcess(ChildProcess&& other) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // -1 for a child that was moved away or never started.
  int pid() const { return state_ ? state_->pid : -1; }

  // Without blocking: the exit status once the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Ends the child forcibly. Killing a child that has already ended is not an error.
  Result<> kill();
  // Blocks until the child has ended and returns how.
  Result<ExitStatus> wait();

  struct State {
    State(int pid, void* process, void* job) : pid(pid), process(process), job(job) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Windows: closes the handles (closing the job ends whatever the child left running).
    ~State();

    int pid = -1;
    void* process = nullptr;
    void* job = nullptr;
    std::optional<ExitStatus> status;
  };
  // The shared record, for a watch that must not keep the child alive: once the owner has let
  // go (and so killed and reaped it), the watch finds the record gone.
  std::weak_ptr<State> share() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Reaps the child of this record without blocking if it has ended; the status stays in the
// record for every later query.
Result<std::optional<ExitStatus>> try_reap(ChildProcess::State& state);

// Starts a child with exactly this program, arguments, directory and environment; standard
// streams are inherited. The child is told to die with its parent. Windows: no other handle is
// inherited, and a console program gets a console without a window.
Result<ChildProcess> spawn(const LaunchPlan& launch);

// The running process's id, as the system numbers processes.
std::uint64_t current_process_id();

// Starts a program found by name on PATH and forgets it; it is reaped without waiting on it.
Result<> spawn_detached(const std::string& program, const std::vector<std::string>& arguments);

// What is shown for a document whose type has no program registered for it. On Linux
// xdg-open decides that itself (its type database reads Markdown as a kind of plain text).
enum class Unregistered {
  kChooseAProgram,  // the system asks the user which program (Windows' "Open with")
  kShowAsText,      // the system's text viewer (Notepad on Windows)
};

// Hands a document's path or a web address to the application the desktop has chosen for it,
// and forgets it: xdg-open on Linux, the shell's "open" verb on Windows. Fails only when the
// hand-over itself cannot be made, with the system's reason; whether a viewer appears is the
// desktop's business.
Result<> open_externally(const std::string& uri,
                         Unregistered unregistered = Unregistered::kChooseAProgram);

}  // namespace webshell
