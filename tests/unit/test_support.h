#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console_service.h"
#include "test_files.h"
#include "webshell/app.h"
#include "webshell/fake_backend.h"
#include "webshell/process.h"

namespace korvane::testing {

// Sets (or unsets, with nullopt) one environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

inline constexpr std::uint16_t kFakeServicePort = 4100;

// An application on the fake backend, with the shell's managed state registered.
struct FakeApp {
  FakeApp();
  webshell::FakeBackend* backend;
  std::unique_ptr<webshell::App> app;
};

#ifdef _WIN32
// The console service stand-in (unit_service.exe), beside the tests.
std::filesystem::path unit_service_program();
#define KORVANE_UNIT_SERVICE ::korvane::testing::unit_service_program()
#endif

// Whether the process has ended and been reaped, so its id names nothing now.
bool process_gone(int pid);
// Ends the process forcibly, behind its owner's back.
void kill_process(int pid);
// A child that runs until it is killed, and one that exits at once with code 3.
webshell::LaunchPlan long_running_child();
webshell::LaunchPlan exiting_child();
// How a child killed with ChildProcess::kill reads: Windows has no signals, and TerminateProcess
// gives the code the layer chose.
#ifdef _WIN32
inline constexpr std::string_view kKilledStatus = "exit code: 1";
#else
inline constexpr std::string_view kKilledStatus = "killed by signal SIGKILL";
#endif

// Lays out the shipped resources of a bundle; the Python runtime runs the unit-test service.
void make_bundle(const std::filesystem::path& root);

// A bundle and a test root in a fresh temporary directory, with the data root settled on the
// test root as the shell's set-up does.
struct BundledApp {
  BundledApp();
  TempDir temp{"korvane-unit-temp-"};
  std::filesystem::path root;
  EnvGuard env;
  FakeApp fake;
};

// Runs the console start-up on the fake event loop until it has an outcome.
webshell::Result<> start_and_wait(FakeApp& fake, std::chrono::milliseconds limit = kReadyLimit);

}  // namespace korvane::testing
