/*
 * Unit tests for the helpers that start the local service and wait for it to come up: the ready
 * token, the timeout sentence, the ffmpeg directory check, the launch plan, and the wait itself.
 * ServiceRun spawns the unit-test service in a named mode with the same ready-file and token
 * variables a real start sets. It then drives wait_for_console_service on a FakeApp's event loop
 * until the callback delivers an outcome. Each wait is checked both for its outcome message and
 * for leaving no event-loop source behind. The ChildProcess tests cover an exit status kept across
 * a move, and the kill and reap done when the owner lets the child go.
 */
#include "console_service.h"

#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "test_support.h"
#include "webshell/net.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

// Two tokens taken back to back must differ, so the nanosecond part has to advance between calls.
// The regex splits "pid-nanoseconds" into group 1, which must match this process's id, and group
// 2.
TEST(ReadyToken, IsTheProcessIdAndTheNanosecondsSinceTheEpoch) {
  auto first = make_ready_token();
  auto second = make_ready_token();
  ASSERT_TRUE(first && second);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(*first, parts, std::regex("(\\d+)-(\\d+)")));
  EXPECT_EQ(parts[1], std::to_string(webshell::current_process_id()));
  EXPECT_GE(parts[2].length(), 19u);  // nanoseconds since 1970 have 19 digits until 2286
  // The nanosecond part must not start with '0', so it is written as a plain number without
  // padding.
  EXPECT_NE(parts[2].str()[0], '0');
  EXPECT_NE(*first, *second);
}

TEST(NoAnswerSentence, NamesTheRealLimit) {
  using namespace std::chrono_literals;
  // Each limit is spelled as a whole count of the largest unit that divides it evenly. 1s reads "1
  // second", 1500ms is not a whole number of seconds and stays "1500 milliseconds", and a count of
  // 1 drops the plural "s". kReadyLimit must read as 20 seconds.
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {kReadyLimit, "20 seconds"},
      {1s, "1 second"},
      {1500ms, "1500 milliseconds"},
      {1ms, "1 millisecond"},
  };
  for (const auto& [limit, span] : cases) {
    EXPECT_EQ(no_answer_sentence(limit),
              "the local Korvane service did not answer within " + std::string(span));
  }
}

// check_ffmpeg_directory is given the executable's path and judges its parent directory. Only the
// platform's search-path separator is refused: ':' on POSIX and ';' on Windows. The other
// character passes, including the ':' of a Windows drive letter.
TEST(FfmpegDirectory, OnlyTheCharacterThatSplitsThePathIsRefusedByName) {
  struct Case {
    std::string_view ffmpeg;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
#ifdef _WIN32
      // Every drive letter has a ':'; ';' splits the search path.
      {"C:\\Program Files\\Korvane\\vendor\\ffmpeg-bin\\ffmpeg.exe", ""},
      {"D:\\media\\disk:2\\ffmpeg-bin\\ffmpeg.exe", ""},
      {"D:\\tools;old\\ffmpeg-bin\\ffmpeg.exe",
       "the bundled FFmpeg directory D:\\tools;old\\ffmpeg-bin contains ';', which cannot stand "
       "in the service's PATH"},
#else
      {"/opt/korvane/vendor/ffmpeg-bin/ffmpeg.exe", ""},
      {"/opt/tools;old/ffmpeg-bin/ffmpeg.exe", ""},
      {"/media/disk:2/korvane/ffmpeg-bin/ffmpeg.exe",
       "the bundled FFmpeg directory /media/disk:2/korvane/ffmpeg-bin contains ':', which cannot "
       "stand in the service's PATH"},
#endif
  };
  for (const auto& [ffmpeg, error] : cases) {
    auto checked = check_ffmpeg_directory(fs::path(std::string(ffmpeg)));
    if (error.empty()) {
      EXPECT_TRUE(checked) << ffmpeg;
    } else {
      // ASSERT rather than EXPECT, so error() is only read on a result that really failed.
      ASSERT_FALSE(checked) << ffmpeg;
      EXPECT_EQ(checked.error().message, error);
    }
  }
}

// Only checks that a port came back and that it is nonzero.
TEST(LoopbackPort, IsFreeToBind) {
  auto port = webshell::pick_loopback_port();
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
}

// The plan must place serve.py under the pipeline directory and the database under the data
// directory. It sets the variables in the listed order, and forces KORVANE_PROFILE to "release"
// over the inherited "debug". The ffmpeg directory goes in front of the inherited search path, and
// HOME passes through unchanged.
TEST(LaunchPlan, RunsServeWithItsArgumentsAndSetsTheVariablesInOrder) {
#ifdef _WIN32
  // Windows spells the search path "Path"; it is the same variable, set once.
  webshell::Environment inherited{{"HOME", "C:\\Users\\op"},
                                  {"Path", "C:\\Windows\\system32;C:\\Windows"},
                                  {"KORVANE_PROFILE", "debug"}};
  const std::string search_path = "/b/vendor/ffmpeg-bin;C:\\Windows\\system32;C:\\Windows";
  const std::string home = "C:\\Users\\op";
  const char separator = '\\';
#else
  webshell::Environment inherited{
      {"HOME", "/home/op"}, {"PATH", "/usr/bin:/bin"}, {"KORVANE_PROFILE", "debug"}};
  const std::string search_path = "/b/vendor/ffmpeg-bin:/usr/bin:/bin";
  const std::string home = "/home/op";
  const char separator = '/';
#endif
  // Paths joined by the shell carry the platform's own separator.
  auto joined = [&](std::string a, std::string_view b) { return a + separator + std::string(b); };
  // Arguments in order: interpreter, pipeline directory, ffmpeg executable, data root, port, ready
  // file, token, inherited environment.
  auto launch = console_launch_plan("/b/vendor/python-runtime/python.exe", "/b/pipeline",
                                    "/b/vendor/ffmpeg-bin/ffmpeg.exe", "/data", 41234,
                                    "/data/runtime/service-ready-1-2.txt", "1-2", inherited);
  EXPECT_EQ(launch.program, "/b/vendor/python-runtime/python.exe");
  EXPECT_EQ(launch.arguments,
            (std::vector<std::string>{joined("/b/pipeline", "serve.py"), "--port", "41234", "--db",
                                      joined("/data", "korvane.db")}));
  EXPECT_EQ(launch.working_directory, "/b/pipeline");
  // The expected list fixes the order the plan's environment must have. On Windows the inherited
  // "Path" entry must come out once, as "PATH".
  webshell::Environment expected{
      {"HOME", home},
      {"KORVANE_READY_FILE", "/data/runtime/service-ready-1-2.txt"},
      {"KORVANE_READY_TOKEN", "1-2"},
      {"PATH", search_path},
      {"KORVANE_APP_DATA_ROOT", "/data"},
      {"KORVANE_DATA_DIR", "/data"},
      {"KORVANE_CONFIG_DIR", joined("/data", "config")},
      {"KORVANE_PYTHON", "/b/vendor/python-runtime/python.exe"},
      {"KORVANE_PROFILE", "release"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
  };
  EXPECT_EQ(launch.environment, expected);

  // With no inherited PATH, or an empty one, the plan must still hold exactly one PATH entry, and
  // that entry holds only the ffmpeg directory "/ff" with no trailing separator.
  for (const auto& without_path : {webshell::Environment{}, webshell::Environment{{"PATH", ""}}}) {
    auto bare =
        console_launch_plan("/p", "/pl", "/ff/ffmpeg.exe", "/d", 1, "/r", "t", without_path);
    EXPECT_EQ(std::count(bare.environment.begin(), bare.environment.end(),
                         std::pair<std::string, std::string>{"PATH", "/ff"}),
              1);
  }
}

// Starts the unit-test service in the given mode with the handshake variables of a real start.
struct ServiceRun {
  // Picks a free loopback port and a fresh token, names the ready file after the token inside the
  // temporary directory, then spawns from the current environment with the mode, ready-file and
  // token variables set.
  explicit ServiceRun(const std::string& mode) {
    port = *webshell::pick_loopback_port();
    token = *make_ready_token();
    ready_file = dir.path() / ("service-ready-" + token + ".txt");
    webshell::Environment env = webshell::current_environment();
    webshell::set_variable(env, "KORVANE_UNIT_SERVICE_MODE", mode);
    webshell::set_variable(env, "KORVANE_READY_FILE", ready_file.string());
    webshell::set_variable(env, "KORVANE_READY_TOKEN", token);
#ifdef _WIN32
    // Windows starts the built KORVANE_UNIT_SERVICE program; elsewhere python3 runs service.py
    // from the test scripts directory.
    auto started = webshell::spawn({.program = KORVANE_UNIT_SERVICE,
                                    .arguments = {"serve.py", "--port", std::to_string(port)},
                                    .working_directory = dir.path(),
                                    .environment = env});
#else
    auto started = webshell::spawn({.program = "/usr/bin/python3",
                                    .arguments = {fs::path(KORVANE_TEST_SCRIPTS) / "service.py",
                                                  "--port", std::to_string(port)},
                                    .working_directory = dir.path(),
                                    .environment = env});
#endif
    EXPECT_TRUE(started) << started.error().message;
    child = std::move(*started);
  }
  // Runs the wait on the fake backend's event loop until it has an outcome.
  webshell::Result<> wait(std::chrono::milliseconds limit = 10s,
                          std::chrono::milliseconds interval = 50ms) {
    // Stays empty until the wait's callback runs, and so serves as the loop's stop condition.
    std::optional<webshell::Result<>> outcome;
    // The returned handle must outlive run_until, because dropping it stops the wait without an
    // answer, as DroppedBeforeItsOutcomeStopsWithoutAnAnswer shows.
    auto waiting = wait_for_console_service(
        *fake.app, child, port, ready_file, token, limit,
        [&](webshell::Result<> ready) { outcome = std::move(ready); }, interval);
    fake.backend->run_until([&] { return outcome.has_value(); });
    EXPECT_EQ(fake.backend->source_count(), 0u) << "a finished wait leaves no source behind";
    // If the loop stops without an outcome, the result reports "the wait never ended" instead.
    return outcome.value_or(webshell::fail("the wait never ended"));
  }
  // dir is declared first, so it already exists when the constructor body uses it. Members are
  // destroyed in reverse order: child first (killed and reaped), then fake, then dir.
  TempDir dir;
  testing::FakeApp fake;
  std::uint16_t port = 0;
  std::string token;
  fs::path ready_file;
  webshell::ChildProcess child;
};

// "ready" and "late-listen" must succeed. A service whose ready file does not hold exactly the
// token never counts as ready and times out. The exit cases report how the process ended instead
// of waiting out the limit.
TEST(WaitForConsoleService, NeedsTheExactTokenAndAnAcceptingSocket) {
  struct Case {
    std::string mode;
    std::string error;  // empty: ready
  };
  const Case cases[] = {
      {"ready", ""},
      {"late-listen", ""},
      {"newline", "the local Korvane service did not answer within 2 seconds"},
      {"wrong-token", "the local Korvane service did not answer within 2 seconds"},
      {"exit3", "the local Korvane service exited during startup (exit code: 3)"},
#ifndef _WIN32
      {"signal", "the local Korvane service exited during startup (killed by signal SIGKILL)"},
#endif
  };
  for (const auto& [mode, error] : cases) {
    ServiceRun run(mode);
    // Failing cases use a 2-second limit, so the timeout message reads "2 seconds" and each case
    // ends quickly.
    auto ready = run.wait(error.empty() ? 10s : 2s);
    if (error.empty()) {
      EXPECT_TRUE(ready) << mode << ": " << ready.error().message;
    } else {
      ASSERT_FALSE(ready) << mode;
      EXPECT_EQ(ready.error().message, error) << mode;
    }
  }
}

// With an interval as long as the limit, only a wait that wakes on the ready file or on the
// service's end sees the outcome: one that slept out its interval would find the limit passed.
TEST(WaitForConsoleService, WakesWhenTheReadyFileIsWrittenOrTheServiceEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"ready", ""},
      {"exit3", "the local Korvane service exited during startup (exit code: 3)"},
  };
  for (const auto& [mode, error] : cases) {
    ServiceRun run(mode);
    auto ready = run.wait(30s, 30s);
    if (error.empty()) {
      EXPECT_TRUE(ready) << mode << ": " << ready.error().message;
    } else {
      ASSERT_FALSE(ready) << mode;
      EXPECT_EQ(ready.error().message, error) << mode;
    }
  }
}

// The wait handle is destroyed after 200ms of loop time. After that no source may remain, and
// killing the child must not reach the callback.
TEST(WaitForConsoleService, DroppedBeforeItsOutcomeStopsWithoutAnAnswer) {
  ServiceRun run("never-ready");
  bool answered = false;
  {
    auto waiting =
        wait_for_console_service(*run.fake.app, run.child, run.port, run.ready_file, run.token, 10s,
                                 [&](webshell::Result<>) { answered = true; });
    // A predicate that is never true just runs the loop for the whole 200ms bound.
    run.fake.backend->run_until([] { return false; }, 200ms);
  }
  EXPECT_EQ(run.fake.backend->source_count(), 0u);
  // The service ending now wakes nothing: the wait has gone with its watches.
  ASSERT_TRUE(run.child.kill());
  run.fake.backend->run_until([] { return false; }, 200ms);
  EXPECT_FALSE(answered);
}

// The start time passed in is 10s in the past with a 10s limit, so the deadline has already
// passed. The wait must fail within the 5s loop bound, and its message still names the full 10
// seconds.
TEST(WaitForConsoleService, CountsTheLimitFromTheLaunchNotFromWhenTheWaitBegins) {
  // The service is launched before the toolkit starts; a wait that begins later keeps the
  // launch's deadline and still names the whole limit.
  ServiceRun run("never-ready");
  std::optional<webshell::Result<>> outcome;
  auto waiting = wait_for_console_service(
      *run.fake.app, run.child, run.port, run.ready_file, run.token, 10s,
      [&](webshell::Result<> ready) { outcome = std::move(ready); }, kReadyPollInterval,
      std::chrono::steady_clock::now() - 10s);
  run.fake.backend->run_until([&] { return outcome.has_value(); }, 5s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message, "the local Korvane service did not answer within 10 seconds");
}

TEST(WaitForConsoleService, ReadsAnEnormousReadyFileOnlyAsFarAsTheToken) {
  ServiceRun run("never-ready");
  // 64 << 20 is 64 MiB of 'x' after the token. The file is not exactly the token, so the wait must
  // time out at 1 second rather than accept it or spend the limit reading.
  testing::write_file(run.ready_file, run.token + std::string(64 << 20, 'x'));
  auto ready = run.wait(1s);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "the local Korvane service did not answer within 1 second");
}

TEST(WaitForConsoleService, ReadsASparseTebibyteReadyFileOnlyAsFarAsTheToken) {
  // Reading such a file whole would exhaust memory long before the limit.
  ServiceRun run("never-ready");
  testing::write_file(run.ready_file, run.token);
  // 1 << 40 bytes is one tebibyte. resize_file extends the file past the token, which is left at
  // its start.
  fs::resize_file(run.ready_file, std::uintmax_t{1} << 40);
  auto ready = run.wait(500ms);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message,
            "the local Korvane service did not answer within 500 milliseconds");
}

// wait() reaps the child. The moved-to owner must still answer try_wait from the stored status.
TEST(ChildProcess, KeepsItsExitStatusWhenMoved) {
  ServiceRun run("exit3");
  ASSERT_TRUE(run.child.wait());

  // A reaped child must not be queried, killed or waited for again once it has changed owner:
  // its pid is free for the system to give to another process.
  webshell::ChildProcess moved(std::move(run.child));
  // try_wait gives a Result holding an optional status: the Result reports an error, and an empty
  // optional means the child is still running.
  auto status = moved.try_wait();
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->describe(), "exit code: 3");
}

// Leaving the scope destroys ServiceRun after the service came up, and with it the child; the
// saved pid must then name no process.
TEST(ChildProcess, IsKilledAndReapedWhenItsOwnerLetsGo) {
  int pid = 0;
  {
    ServiceRun run("ready");
    ASSERT_TRUE(run.wait());
    pid = run.child.pid();
  }
  // Reaped: the pid no longer names a process, not even a zombie.
  EXPECT_TRUE(testing::process_gone(pid));
}

// A program path that does not exist fails in spawn with the system's error text, and no child is
// produced.
TEST(ChildProcess, ReportsAProgramThatCannotStart) {
  auto started = webshell::spawn({.program = "/nonexistent/python.exe", .working_directory = "/"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "No such file or directory");
}

}  // namespace
}  // namespace korvane
