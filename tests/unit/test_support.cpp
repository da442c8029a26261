/*
 * Builds the fixtures the unit tests share: an environment guard that puts a variable back as it
 * was, a fake application on the fake backend with the shell's state registered, per-platform
 * launch plans and process probes, and an on-disk bundle layout. BundledApp combines them, and its
 * members are built in declaration order (temp, root, env, fake), so the temporary directory and
 * the environment variable exist before the fake app is made. The app is then pointed at the
 * bundle and its data root is settled. start_and_wait drives the fake event loop until the
 * start-up callback has delivered an outcome.
 */
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cstdlib>

#include "app_state.h"
#include "data_root.h"
#include "shell.h"
#include "web_policy.h"
#include "webshell/paths.h"

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Converts UTF-8 to UTF-16. The buffer is sized to the byte count, which is never smaller than the
// number of UTF-16 units needed, then shrunk to the length the call reports. A failed or empty
// conversion reports 0 and yields an empty string.
std::wstring wide(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return out;
}
#endif

// With nullopt the variable is removed; with a value it is set, replacing any existing value (the
// third setenv argument is 1).
void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The wide environment, which the shell reads.
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The prior value is read before the change, so the destructor can restore it, or unset the
  // variable again if it was absent.
  saved_ = webshell::environment_variable(name_);
  set_or_unset(name_, value);
}

EnvGuard::~EnvGuard() {
  set_or_unset(name_, saved_);
}

FakeApp::FakeApp() {
  auto fake = std::make_unique<webshell::FakeBackend>();
  // The raw pointer is taken before the unique_ptr is moved into the builder, after which fake is
  // empty.
  backend = fake.get();
  backend->temp_dir = fs::temp_directory_path();
  app = webshell::AppBuilder().build({.identity = {"Korvane", "0.1.0", "com.korvane.shell"}},
                                     std::move(fake));
  // As after a successful start-up, whose service serves on some port.
  app->manage<ServerChild>().port = kFakeServicePort;
  app->manage<ZoomLevel>(1.0);
  install_web_policy(*app);
}

#ifdef _WIN32
fs::path unit_service_program() {
  return webshell::paths::resource_directory().value() / "unit_service.exe";
}
#endif

bool process_gone(int pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Failing to open the process is taken to mean the id names no process.
  if (process == nullptr) {
    return true;
  }
  DWORD code = 0;
  // An open handle alone does not mean the process is running; its exit code must also differ from
  // STILL_ACTIVE.
  bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
  CloseHandle(process);
  return ended;
#else
  // Signal 0 only probes: kill returns -1 when no process has the id, for example once the child
  // has been reaped. A zombie still answers.
  return kill(pid, 0) == -1;
#endif
}

void kill_process(int pid) {
#ifdef _WIN32
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    // Exit code 1 is what kKilledStatus expects on Windows.
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
#else
  // SIGKILL cannot be caught or ignored, which is why kKilledStatus reads "killed by signal
  // SIGKILL".
  kill(pid, SIGKILL);
#endif
}

webshell::LaunchPlan long_running_child() {
#ifdef _WIN32
  // The test service that announces itself and never listens: it stays until it is killed.
  webshell::Environment environment = webshell::current_environment();
  webshell::set_variable(environment, "KORVANE_UNIT_SERVICE_MODE", "no-listen");
  webshell::set_variable(environment, "KORVANE_READY_FILE",
                         (fs::temp_directory_path() / "korvane-unit-unused-ready").string());
  return {.program = KORVANE_UNIT_SERVICE,
          .working_directory = fs::temp_directory_path(),
          .environment = std::move(environment)};
#else
  // Sixty seconds outlasts any test that kills the child. No environment is given.
  return {.program = "/bin/sleep", .arguments = {"60"}, .working_directory = "/"};
#endif
}

webshell::LaunchPlan exiting_child() {
#ifdef _WIN32
  // The long-running plan is reused with only the mode switched, so both plans share the program,
  // working directory and ready file.
  webshell::LaunchPlan plan = long_running_child();
  webshell::set_variable(plan.environment, "KORVANE_UNIT_SERVICE_MODE", "exit3");
  return plan;
#else
  return {.program = "/bin/sh",
          .arguments = {"-c", "exit 3"},
          .working_directory = "/",
          .environment = webshell::current_environment()};
#endif
}

void make_bundle(const fs::path& root) {
  fs::create_directories(root / "vendor/python-runtime");
  fs::create_directories(root / "pipeline");
#ifdef _WIN32
  // The test service plays the Python runtime; the script it is handed is only a name.
  write_file(root / "pipeline/serve.py", "");
  // copy_file with default options throws if the target already exists, so root must be a fresh
  // directory.
  fs::copy_file(KORVANE_UNIT_SERVICE, root / "vendor/python-runtime/python.exe");
#else
  fs::copy_file(fs::path(KORVANE_TEST_SCRIPTS) / "service.py", root / "pipeline/serve.py");
  // A shell shim that forwards every argument to the system python3, so the bundle's runtime path
  // runs the test service script.
  write_file(root / "vendor/python-runtime/python.exe",
             "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
  // Adds owner execute without clearing the other permission bits, so the kernel will run the
  // shebang script.
  fs::permissions(root / "vendor/python-runtime/python.exe", fs::perms::owner_exec,
                  fs::perm_options::add);
#endif
  write_file(root / "vendor/ffmpeg-bin/ffmpeg.exe", "");
  write_file(root / "vendor/ffmpeg-bin/ffprobe.exe", "");
  write_file(root / "docs/terminology.md", "# Terms\n");
}

// root and env are initialised after temp because of their declaration order, and root's path
// depends on temp.
BundledApp::BundledApp()
    : root(temp.path() / "korvane-native-test-unit"),
      env("KORVANE_NATIVE_TEST_ROOT", root.string()) {
  make_bundle(temp.path() / "bundle");
  fake.backend->resource_dir = temp.path() / "bundle";
  fake.backend->temp_dir = temp.path();
  // Runs after both backend directories are set, so choose_data_root sees the bundle and the
  // temporary directory.
  fake.app->settle_data_root(choose_data_root(*fake.app).value());
}

// outcome is captured by reference. run_until keeps turning the fake loop until the callback fills
// it. If the loop returns without one, a failure result is returned in its place.
webshell::Result<> start_and_wait(FakeApp& fake, std::chrono::milliseconds limit) {
  std::optional<webshell::Result<>> outcome;
  start_console(
      *fake.app, [&](webshell::Result<> started) { outcome = std::move(started); }, limit);
  fake.backend->run_until([&] { return outcome.has_value(); });
  return outcome.value_or(webshell::fail("the start-up never ended"));
}

}  // namespace korvane::testing
