/*
 * Starts, watches and ends child processes on POSIX, and routes SIGINT and SIGTERM to the caller.
 * spawn prepares argv and envp before fork; the child then execs while a close-on-exec pipe
 * carries any failure's errno back. spawn_detached_with forks twice so the program is adopted by
 * init. ChildProcess shares a State whose status, once set by try_reap or wait, marks the pid as
 * reaped, so later kill and wait calls do not touch the pid again. Termination signals are either
 * held in the thread's mask (hold, release, take) or turned into bytes on a self-pipe (listen,
 * drain, stop).
 */
#include "webshell/posix.h"
#include "webshell/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

// The process environment array defined by POSIX; current_environment reads it.
extern char** environ;

namespace webshell {

namespace {

// A status ended by a signal yields the signal number. Every other status is read as a normal
// exit, yielding its low eight bits.
ExitStatus decode(int raw) {
  if (WIFSIGNALED(raw)) {
    return {ExitStatus::Kind::kSignaled, WTERMSIG(raw)};
  }
  return {ExitStatus::Kind::kExited, WEXITSTATUS(raw)};
}

// Unlisted signals give nullptr, so describe falls back to the number.
const char* signal_name(int number) {
  switch (number) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGTERM:
      return "SIGTERM";
    default:
      return nullptr;
  }
}

// Writes a message to the parent's error stream from the forked child, where only
// async-signal-safe calls are allowed.
void child_failed(int pipe_fd, int error_number) {
  (void)!write(pipe_fd, &error_number, sizeof error_number);
  // _exit skips atexit handlers and the buffered output copied from the parent.
  _exit(127);
}

}  // namespace

// For example, a signaled 15 reads "killed by signal SIGTERM" and an exit of 3 reads "exit code:
// 3".
std::string ExitStatus::describe() const {
  if (kind == Kind::kSignaled) {
    const char* name = signal_name(value);
    return name != nullptr ? fmt::format("killed by signal {}", name)
                           : fmt::format("killed by signal {}", value);
  }
  // Values with the top bit set print in hex, e.g. -1 prints as 0xffffffff.
  if (static_cast<unsigned>(value) & 0x80000000u) {
    return fmt::format("exit code: 0x{:x}", static_cast<unsigned>(value));
  }
  return fmt::format("exit code: {}", value);
}

namespace {
// Holds the mask from before the hold. Being set means a hold is active: hold then does nothing,
// and release acts only while it is set.
std::optional<sigset_t> mask_before_hold;
}  // namespace

void hold_termination_signals() {
  if (mask_before_hold) {
    return;
  }
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  sigset_t before;
  // pthread_sigmask changes only the calling thread's mask. If it fails, nothing is recorded, so a
  // later release does nothing.
  if (pthread_sigmask(SIG_BLOCK, &termination, &before) == 0) {
    mask_before_hold = before;
  }
}

void release_termination_signals() {
  // The record is cleared before restoring, so a second release does nothing. Unblocking delivers
  // any SIGINT or SIGTERM still pending.
  if (auto before = std::exchange(mask_before_hold, std::nullopt)) {
    pthread_sigmask(SIG_SETMASK, &*before, nullptr);
  }
}

namespace {

// These are shared by the handler, listen and stop. actions_before[i] holds the action that was in
// place for kTerminationSignals[i].
std::atomic<bool> termination_seen{false};
int termination_pipe[2] = {-1, -1};
struct sigaction actions_before[2];
constexpr int kTerminationSignals[2] = {SIGINT, SIGTERM};

// Runs on whichever thread the signal lands, which for a signal sent to the process is the
// main thread wherever it can take it: so the mark is set before that thread runs anything else.
void on_termination_signal(int) {
  // write can change errno under the interrupted code, so it is put back.
  int saved = errno;
  termination_seen.store(true, std::memory_order_relaxed);
  char byte = 1;
  (void)!write(termination_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

Result<int> listen_for_termination_signals() {
  if (termination_pipe[0] != -1) {
    return termination_pipe[0];
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(
        fmt::format("could not listen for termination signals: {}", system_error_text(errno)));
  }
  // The ends are stored before the handlers are installed, so the handler never writes to -1.
  termination_pipe[0] = ends[0];
  termination_pipe[1] = ends[1];
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  // SA_RESTART makes most system calls interrupted by these signals resume instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    sigaction(kTerminationSignals[i], &action, &actions_before[i]);
  }
  return termination_pipe[0];
}

// The old actions are restored before the pipe closes, so a late signal cannot write to a closed
// descriptor number.
void stop_listening_for_termination_signals() {
  if (termination_pipe[0] == -1) {
    return;
  }
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    sigaction(kTerminationSignals[i], &actions_before[i], nullptr);
  }
  close(std::exchange(termination_pipe[0], -1));
  close(std::exchange(termination_pipe[1], -1));
}

// Expects the nonblocking read end from listen: the loop stops when read reports the pipe empty.
void drain_termination_signals(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

// Once set, the mark stays set: nothing in this file clears it.
bool termination_signalled() {
  return termination_seen.load(std::memory_order_relaxed);
}

// Signals pending while held are consumed here, and the result is true if either signal was
// pending. With no hold in place, nothing stays pending, so this gives false.
bool take_termination_request() {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  sigset_t pending;
  if (sigpending(&pending) != 0 ||
      (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1)) {
    return false;
  }
  // Pending means held: taken here, it is not delivered when the hold ends.
  timespec now{};
  // A zero timeout makes sigtimedwait poll. The loop ends when nothing is left.
  while (sigtimedwait(&termination, nullptr, &now) > 0) {
  }
  return true;
}

// Entries without '=' are skipped. The value is everything after the first '=', so "A=b=c" gives
// name A and value "b=c".
Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

// Removes every entry with that name first, so the name then appears once, at the end.
void set_variable(Environment& env, std::string name, std::string value) {
  std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
  env.emplace_back(std::move(name), std::move(value));
}

// Returns the stored status once set. With no status and pid <= 0, it returns an empty status.
// WNOHANG makes waitpid return 0 while the child runs, giving an empty optional.
Result<std::optional<ExitStatus>> try_reap(ChildProcess::State& state) {
  if (state.status || state.pid <= 0) {
    return state.status;
  }
  int raw = 0;
  pid_t done = 0;
  do {
    done = waitpid(state.pid, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    return fail(fmt::format("could not query process {}: {}", state.pid, system_error_text(errno)));
  }
  if (done == 0) {
    return std::optional<ExitStatus>{};
  }
  // Stored so that later try_reap, wait and kill calls do not act on the pid again.
  state.status = decode(raw);
  return state.status;
}

ChildProcess::State::~State() = default;

ChildProcess::ChildProcess(int pid) : state_(std::make_shared<State>(pid, nullptr, nullptr)) {}

ChildProcess::ChildProcess(int pid, void* process, void* job)
    : state_(std::make_shared<State>(pid, process, job)) {}

// A still-running child owned here is killed and waited for before the other's state is taken
// over.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->status) {
      (void)kill();
      (void)wait();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

// Dropping a handle to an unreaped child kills it and waits for it.
ChildProcess::~ChildProcess() {
  if (state_ && !state_->status) {
    (void)kill();
    (void)wait();
  }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!state_) {
    return fail("no child process");
  }
  return try_reap(*state_);
}

// ESRCH, a process already gone, counts as success. This does not reap: status stays empty until
// wait or try_wait.
Result<> ChildProcess::kill() {
  if (!state_ || state_->status || state_->pid <= 0) {
    return {};
  }
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) {
    return fail(fmt::format("could not end process {}: {}", state_->pid, system_error_text(errno)));
  }
  return {};
}

// Blocks until the child ends, retrying on EINTR, then stores the status.
Result<ExitStatus> ChildProcess::wait() {
  if (!state_) {
    return fail("no child process");
  }
  if (state_->status) {
    return *state_->status;
  }
  int raw = 0;
  pid_t done = 0;
  do {
    done = waitpid(state_->pid, &raw, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    return fail(
        fmt::format("could not wait for process {}: {}", state_->pid, system_error_text(errno)));
  }
  state_->status = decode(raw);
  return *state_->status;
}

ExitDescriptor::~ExitDescriptor() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

Result<ExitDescriptor> ExitDescriptor::open(const ChildProcess& child) {
  // pidfd_open returns a descriptor that becomes readable when the process ends. For pid <= 0 it
  // is not called and ESRCH is reported.
  int fd = child.pid() > 0 ? static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0)) : -1;
  if (fd < 0) {
    return fail(fmt::format("could not watch process {}: {}", child.pid(),
                            system_error_text(child.pid() > 0 ? errno : ESRCH)));
  }
  return ExitDescriptor(fd);
}

Result<ChildProcess> spawn(const LaunchPlan& launch) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::string program = launch.program.string();
  std::string directory = launch.working_directory.string();
  std::vector<std::string> argument_text;
  // argv[0] is the program path, followed by the plan's arguments.
  argument_text.push_back(program);
  argument_text.insert(argument_text.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argument_text) {
    // These pointers point into argument_text, which must stay unchanged and alive until execve.
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : launch.environment) {
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // The child reports a failed exec through a close-on-exec pipe: silence means success.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return fail(system_error_text(errno));
  }
  // Recorded before fork: if the parent dies before prctl takes effect, the child's getppid no
  // longer matches and it exits.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int error_number = errno;
    close(report[0]);
    close(report[1]);
    return fail(system_error_text(error_number));
  }
  if (pid == 0) {
    close(report[0]);
    // A service must never outlive the shell, even when the shell is killed outright.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
      _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    // The child starts with an empty mask, so termination signals held in the parent are not held
    // in the service.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      child_failed(report[1], errno);
    }
    // execve does not search PATH, and the child gets exactly the plan's environment.
    execve(program.c_str(), argv.data(), envp.data());
    child_failed(report[1], errno);
  }
  // With the parent's write end closed, read returns 0 once exec closes the child's copy or the
  // child exits.
  close(report[1]);
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  ChildProcess child(pid);
  // A full int means chdir or exec failed. The child has then exited, so it is reaped here before
  // the error is returned.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    (void)child.wait();
    return fail(system_error_text(child_error));
  }
  return child;
}

std::uint64_t current_process_id() {
  return static_cast<std::uint64_t>(getpid());
}

Result<> spawn_detached(const std::string& program, const std::vector<std::string>& arguments) {
  return spawn_detached_with(program, arguments, nullptr);
}

// A null environment lets the program inherit ours. execvp and execvpe search PATH for the
// program.
Result<> spawn_detached_with(const std::string& program,
                             const std::vector<std::string>& arguments,
                             const Environment* environment) {
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const auto& [name, value] : *environment) {
      entries.push_back(name + "=" + value);
    }
    for (auto& entry : entries) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
  }
  std::vector<std::string> argument_text{program};
  argument_text.insert(argument_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argument_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return fail(system_error_text(errno));
  }
  // Fork twice: the intermediate child exits at once and is reaped here, so the program is
  // adopted by init and never lingers as our zombie.
  pid_t middle = fork();
  if (middle < 0) {
    int error_number = errno;
    close(report[0]);
    close(report[1]);
    return fail(system_error_text(error_number));
  }
  if (middle == 0) {
    close(report[0]);
    pid_t grandchild = fork();
    if (grandchild < 0) {
      child_failed(report[1], errno);
    }
    if (grandchild > 0) {
      // The middle child exits at once, leaving the grandchild orphaned.
      _exit(0);
    }
    // setsid puts the program in its own session, outside the terminal's process group and its
    // signals.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (environment != nullptr) {
      execvpe(program.c_str(), argv.data(), envp.data());
    } else {
      execvp(program.c_str(), argv.data());
    }
    child_failed(report[1], errno);
  }
  close(report[1]);
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int raw = 0;
  // The read above returns only once every write end is closed: the middle's at _exit, the
  // grandchild's at exec.
  while (waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }
  // A failed second fork also arrives here as an errno.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    return fail(fmt::format("could not start {}: {}", program, system_error_text(child_error)));
  }
  return {};
}

}  // namespace webshell
