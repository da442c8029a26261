#include "console_service.h"

#include <utility>

#include <fmt/format.h>

#include "app_state.h"
#include "shell_config.h"
#include "webshell/file_probe.h"
#include "webshell/net.h"
#include "webshell/watches.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExitedEarly = "the local {} service exited during startup ({})";
constexpr std::string_view kNoAnswer = "the local {} service did not answer within {}";
constexpr std::string_view kSeparatorInPath =
    "the bundled FFmpeg directory {} contains '{}', which cannot stand in the service's PATH";
constexpr std::string_view kClockBeforeEpoch =
    "the system clock is set before 1970-01-01 00:00:00 UTC";

}  // namespace

std::string no_answer_sentence(std::chrono::milliseconds limit) {
  auto count = limit.count();
  std::string span = count % 1000 == 0
                         ? fmt::format("{} second{}", count / 1000, count == 1000 ? "" : "s")
                         : fmt::format("{} millisecond{}", count, count == 1 ? "" : "s");
  return fmt::format(fmt::runtime(kNoAnswer), config::kProductName, span);
}

webshell::Result<> check_ffmpeg_directory(const fs::path& ffmpeg) {
  std::string directory = ffmpeg.parent_path().string();
  // Only the character that splits the search path is a problem: ':' on POSIX, ';' on Windows
  // (where every drive letter is followed by ':').
  char separator = webshell::path_list_separator();
  if (directory.find(separator) != std::string::npos) {
    return webshell::fail(fmt::format(fmt::runtime(kSeparatorInPath), directory, separator));
  }
  return {};
}

webshell::Result<std::string> make_ready_token() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) {
    return webshell::fail(std::string(kClockBeforeEpoch));
  }
  auto whole_seconds = duration_cast<seconds>(since_epoch);
  auto sub_second = duration_cast<nanoseconds>(since_epoch - whole_seconds);
  // The decimal count of nanoseconds, written as seconds and nine digits of the second so it
  // is never truncated, whatever the clock says.
  std::string count = whole_seconds.count() == 0
                          ? fmt::format("{}", sub_second.count())
                          : fmt::format("{}{:09}", whole_seconds.count(), sub_second.count());
  return fmt::format("{}-{}", webshell::current_process_id(), count);
}

struct ReadinessWait::State {
  webshell::App* app;
  webshell::ChildProcess* child;
  std::uint16_t port;
  fs::path ready_file;
  std::string token;
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds interval;
  StartDone done;
  webshell::EventSource next_poll;
  webshell::EventSource file_watch;
  webshell::EventSource child_watch;

  std::optional<webshell::Result<>> poll() {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return webshell::fail(no_answer_sentence(limit));
    }
    auto ended = child->try_wait();
    if (!ended) {
      return std::unexpected(ended.error());
    }
    if (*ended) {
      return webshell::fail(
          fmt::format(fmt::runtime(kExitedEarly), config::kProductName, (*ended)->describe()));
    }
    if (webshell::file_holds_exactly(ready_file, token) && webshell::loopback_accepts(port)) {
      return webshell::Result<>{};
    }
    // The interval is the fallback cadence: the watches usually poll much sooner. The last
    // wait stops at the limit, so a late answer is never taken for one in time.
    auto pause = std::min<std::chrono::steady_clock::duration>(interval, left);
    next_poll = app->after(std::chrono::ceil<std::chrono::milliseconds>(pause), [this] { run(); });
    return std::nullopt;
  }

  void run() {
    auto outcome = poll();
    if (!outcome) {
      return;
    }
    next_poll.reset();
    file_watch.reset();
    child_watch.reset();
    // The owner may drop the wait, and so this state, from within done: nothing after it.
    auto finished = std::move(done);
    finished(*std::move(outcome));
  }
};

ReadinessWait::ReadinessWait() = default;
ReadinessWait::ReadinessWait(ReadinessWait&&) noexcept = default;
ReadinessWait& ReadinessWait::operator=(ReadinessWait&&) noexcept = default;
ReadinessWait::~ReadinessWait() = default;

ReadinessWait wait_for_console_service(webshell::App& app,
                                       webshell::ChildProcess& child,
                                       std::uint16_t port,
                                       const fs::path& ready_file,
                                       const std::string& token,
                                       std::chrono::milliseconds limit,
                                       StartDone done,
                                       std::chrono::milliseconds poll_interval,
                                       std::chrono::steady_clock::time_point launched) {
  ReadinessWait wait;
  wait.state_ = std::make_unique<ReadinessWait::State>(ReadinessWait::State{
      .app = &app,
      .child = &child,
      .port = port,
      .ready_file = ready_file,
      .token = token,
      .limit = limit,
      .deadline = launched + limit,
      .interval = poll_interval,
      .done = std::move(done),
  });
  auto* state = wait.state_.get();
  // Watched before the first poll, so a write that lands in between still wakes the wait.
  // What cannot be watched is simply found by the interval's polls.
  if (auto watch = webshell::watch_file(app.backend(), ready_file, [state] { state->run(); })) {
    state->file_watch = *std::move(watch);
  }
  if (auto watch = webshell::watch_child_exit(app.backend(), child,
                                              [state](webshell::ExitStatus) { state->run(); })) {
    state->child_watch = *std::move(watch);
  }
  // The first poll has no pause before it, but runs from the loop: done never comes before the
  // caller holds the wait.
  state->next_poll = app.after(std::chrono::milliseconds(0), [state] { state->run(); });
  return wait;
}

webshell::LaunchPlan console_launch_plan(const fs::path& python,
                                         const fs::path& pipeline,
                                         const fs::path& ffmpeg,
                                         const fs::path& data_root,
                                         std::uint16_t port,
                                         const fs::path& ready_file,
                                         const std::string& token,
                                         webshell::Environment environment) {
  fs::path database = data_root / "korvane.db";
  std::string search_path = ffmpeg.parent_path().string();
  // Windows spells the variable "Path"; the platform compares names as the system does.
  for (const auto& [name, value] : environment) {
    if (webshell::same_variable_name(name, "PATH") && !value.empty()) {
      search_path += webshell::path_list_separator() + value;
    }
  }
  webshell::set_variable(environment, "KORVANE_READY_FILE", ready_file.string());
  webshell::set_variable(environment, "KORVANE_READY_TOKEN", token);
  webshell::set_variable(environment, "PATH", search_path);
  webshell::set_variable(environment, "KORVANE_APP_DATA_ROOT", data_root.string());
  webshell::set_variable(environment, "KORVANE_DATA_DIR", data_root.string());
  webshell::set_variable(environment, "KORVANE_CONFIG_DIR", (data_root / "config").string());
  webshell::set_variable(environment, "KORVANE_PYTHON", python.string());
  webshell::set_variable(environment, "KORVANE_PROFILE", "release");
  webshell::set_variable(environment, "PYTHONDONTWRITEBYTECODE", "1");
  return {
      .program = python,
      .arguments = {(pipeline / "serve.py").string(), "--port", std::to_string(port), "--db",
                    database.string()},
      .working_directory = pipeline,
      .environment = std::move(environment),
  };
}

void stop_console_service(webshell::App& app) {
  auto& server = app.state<ServerChild>();
  std::lock_guard lock(server.mutex);
  server.port.reset();
  server.exit_watch.reset();
  if (auto child = std::exchange(server.child, std::nullopt)) {
    (void)child->kill();
    (void)child->wait();
  }
}

}  // namespace korvane
