#include "webshell/process.h"

#include <windows.h>

#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "command_line_win32.h"
#include "text_win32.h"
#include "unique_handle_win32.h"

namespace webshell {

namespace {

using win32::error_text;
using win32::to_utf8;
using win32::to_wide;
using win32::UniqueHandle;

// The exit code of a child that was ended forcibly, as Task Manager's "End task" leaves it.
constexpr UINT kKilledExitCode = 1;

std::string last_error_text() {
  return error_text(GetLastError());
}

ExitStatus exit_status_of(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return {ExitStatus::Kind::kExited, static_cast<int>(code)};
}

std::vector<std::wstring> wide_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::wstring> wide;
  wide.reserve(arguments.size());
  for (const auto& argument : arguments) {
    wide.push_back(to_wide(argument));
  }
  return wide;
}

// A job that ends every process in it once its last handle closes: the shell holds that
// handle, so the system closes it when the shell dies by any means, and the child dies with it.
Result<UniqueHandle> make_kill_on_close_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) {
    return fail(last_error_text());
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return fail(last_error_text());
  }
  return job;
}

// The child's three standard handles: inheritable copies of the shell's own where it has them
// (a shell started from a terminal or with its output redirected passes that on), the null
// device where it has none, as a graphical program started from Explorer has none.
class StandardHandles {
 public:
  Result<> open() {
    static constexpr DWORD kWhich[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (std::size_t i = 0; i < 3; ++i) {
      HANDLE own = GetStdHandle(kWhich[i]);
      HANDLE copy = nullptr;
      if (own != nullptr && own != INVALID_HANDLE_VALUE &&
          DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
        handles_[i].reset(copy);
        continue;
      }
      SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
      handles_[i].reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                    0, nullptr));
      if (!handles_[i].valid()) {
        return fail(last_error_text());
      }
    }
    return {};
  }
  HANDLE input() const { return handles_[0].get(); }
  HANDLE output() const { return handles_[1].get(); }
  HANDLE error() const { return handles_[2].get(); }
  // The only handles the child inherits, whatever else of the shell's happens to be
  // inheritable at that moment.
  HANDLE* list() { return list_; }
  std::size_t list_bytes() {
    for (std::size_t i = 0; i < 3; ++i) {
      list_[i] = handles_[i].get();
    }
    return sizeof list_;
  }

 private:
  UniqueHandle handles_[3];
  HANDLE list_[3] = {};
};

// A thread attribute list holding one attribute: the handles to inherit.
class InheritList {
 public:
  Result<LPPROC_THREAD_ATTRIBUTE_LIST> make(HANDLE* handles, std::size_t bytes) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return fail(last_error_text());
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, bytes,
                                   nullptr, nullptr)) {
      return fail(last_error_text());
    }
    return list;
  }
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) {
      DeleteProcThreadAttributeList(list_);
    }
  }

 private:
  std::vector<std::byte> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (kind == Kind::kSignaled) {
    return fmt::format("killed by signal {}", value);
  }
  // Windows reports crashes as NTSTATUS codes (0xC0000005), which read best in hexadecimal.
  if (static_cast<unsigned>(value) & 0x80000000u) {
    return fmt::format("exit code: 0x{:x}", static_cast<unsigned>(value));
  }
  return fmt::format("exit code: {}", value);
}

Environment current_environment() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) {
    return env;
  }
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Names of the per-drive current directories ("=C:") start with '='.
    auto equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) {
      continue;
    }
    env.emplace_back(to_utf8(text.substr(0, equals)), to_utf8(text.substr(equals + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

void set_variable(Environment& env, std::string name, std::string value) {
  // "Path" and "PATH" are one variable on Windows: keeping both would leave the child with
  // whichever the system happens to read first.
  std::wstring wide_name = to_wide(name);
  std::erase_if(env, [&](const auto& entry) {
    return win32::compare_ignoring_case(to_wide(entry.first), wide_name) == 0;
  });
  env.emplace_back(std::move(name), std::move(value));
}

ChildProcess::State::~State() {
  // Closing the job also ends whatever the child started and left running.
  UniqueHandle owned_process(process);
  UniqueHandle owned_job(job);
}

ChildProcess::ChildProcess(int pid) : state_(std::make_shared<State>(pid, nullptr, nullptr)) {}

ChildProcess::ChildProcess(int pid, void* process, void* job)
    : state_(std::make_shared<State>(pid, process, job)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (state_ && state_->process != nullptr && !state_->status) {
    (void)kill();
    (void)wait();
  }
}

Result<std::optional<ExitStatus>> try_reap(ChildProcess::State& state) {
  if (state.status || state.process == nullptr) {
    return state.status;
  }
  switch (WaitForSingleObject(state.process, 0)) {
    case WAIT_OBJECT_0:
      state.status = exit_status_of(state.process);
      return state.status;
    case WAIT_TIMEOUT:
      return std::optional<ExitStatus>{};
    default:
      return fail(fmt::format("could not query process {}: {}", state.pid, last_error_text()));
  }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!state_) {
    return fail("no child process");
  }
  return try_reap(*state_);
}

Result<> ChildProcess::kill() {
  if (!state_ || state_->status || state_->process == nullptr) {
    return {};
  }
  if (!TerminateProcess(state_->process, kKilledExitCode)) {
    DWORD error = GetLastError();
    // A process that has already ended refuses to be terminated.
    if (WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0) {
      return fail(fmt::format("could not end process {}: {}", state_->pid, error_text(error)));
    }
  }
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (!state_) {
    return fail("no child process");
  }
  if (state_->status) {
    return *state_->status;
  }
  if (WaitForSingleObject(state_->process, INFINITE) != WAIT_OBJECT_0) {
    return fail(fmt::format("could not wait for process {}: {}", state_->pid, last_error_text()));
  }
  state_->status = exit_status_of(state_->process);
  return *state_->status;
}

Result<ChildProcess> spawn(const LaunchPlan& launch) {
  std::wstring program = launch.program.wstring();
  auto line = win32::command_line(program, wide_arguments(launch.arguments));
  if (!line) {
    return std::unexpected(line.error());
  }
  auto block = win32::environment_block(launch.environment);
  if (!block) {
    return std::unexpected(block.error());
  }
  auto job = make_kill_on_close_job();
  if (!job) {
    return std::unexpected(job.error());
  }
  std::wstring directory = launch.working_directory.wstring();
  StandardHandles standard;
  if (auto opened = standard.open(); !opened) {
    return std::unexpected(opened.error());
  }
  InheritList inherit;
  auto attributes = inherit.make(standard.list(), standard.list_bytes());
  if (!attributes) {
    return std::unexpected(attributes.error());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard.input();
  startup.StartupInfo.hStdOutput = standard.output();
  startup.StartupInfo.hStdError = standard.error();
  startup.lpAttributeList = *attributes;
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so that nothing it starts can escape the job. A console
  // program (the Python runtime) gets a console without a window, which whatever it starts in
  // turn (FFmpeg) shares, instead of a console window beside the shell that ends the service
  // when closed; a graphical program ignores the flag.
  if (!CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                          EXTENDED_STARTUPINFO_PRESENT,
                      block->data(), directory.empty() ? nullptr : directory.c_str(),
                      &startup.StartupInfo, &started)) {
    return fail(last_error_text());
  }
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);
  if (!AssignProcessToJobObject(job->get(), process.get()) ||
      ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    std::string reason = last_error_text();
    TerminateProcess(process.get(), kKilledExitCode);
    WaitForSingleObject(process.get(), INFINITE);
    return fail(fmt::format("could not tie {} to the shell: {}", to_utf8(program), reason));
  }
  return ChildProcess(static_cast<int>(started.dwProcessId), process.release(), job->release());
}

std::uint64_t current_process_id() {
  return GetCurrentProcessId();
}

Result<> spawn_detached(const std::string& program, const std::vector<std::string>& arguments) {
  // Without an application name CreateProcessW searches the program the way the shell does.
  auto line = win32::command_line(to_wide(program), wide_arguments(arguments));
  if (!line) {
    return std::unexpected(line.error());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line->data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &started)) {
    return fail(fmt::format("could not start {}: {}", program, last_error_text()));
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return {};
}

}  // namespace webshell
