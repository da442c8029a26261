// The event-loop sources of the platform layer, on the fake backend's loop: timers, the file
// watch and the child-exit watch.

#include <optional>

#ifndef _WIN32
#include <signal.h>

#include "webshell/posix.h"
#endif

#include <gtest/gtest.h>

#include "test_support.h"
#include "webshell/process.h"
#include "webshell/watches.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeApp;
using testing::TempDir;

webshell::ChildProcess start(const webshell::LaunchPlan& plan) {
  auto child = webshell::spawn(plan);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

#ifndef _WIN32
webshell::LaunchPlan shell_script(const std::string& script) {
  return {.program = "/bin/sh",
          .arguments = {"-c", script},
          .working_directory = "/",
          .environment = webshell::current_environment()};
}
#endif

TEST(EventLoop, ATimerFiresOnceAndNeverAfterItsHandleHasGone) {
  FakeApp fake;
  int fired = 0;
  int dropped = 0;
  auto once = fake.app->after(10ms, [&] { ++fired; });
  {
    auto gone = fake.app->after(10ms, [&] { ++dropped; });
  }
  fake.backend->run_until([] { return false; }, 100ms);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(fake.backend->source_count(), 0u);
}

TEST(EventLoop, AFileWatchSeesTheFileWrittenOrRenamedIntoPlaceAndNothingElse) {
  FakeApp fake;
  TempDir dir;
  fs::path file = dir.path() / "ready.txt";
  int changes = 0;
  auto watch = webshell::watch_file(*fake.backend, file, [&] { ++changes; });
  ASSERT_TRUE(watch) << watch.error().message;
  auto settle = [&] { fake.backend->run_until([] { return false; }, 100ms); };

  // Each write or rename is one change on Linux. Windows may report one write as several
  // (its name, size and time change), which costs the watcher nothing but another look.
  int seen = 0;
  auto expect_new_change = [&](const char* what) {
#ifdef _WIN32
    EXPECT_GT(changes, seen) << what;
#else
    EXPECT_EQ(changes, seen + 1) << what;
#endif
    seen = changes;
  };

  testing::write_file(dir.path() / "other.txt", "x");
  settle();
  EXPECT_EQ(changes, 0) << "another file in the directory";

  testing::write_file(file, "written");
  settle();
  expect_new_change("closed after writing");

  testing::write_file(dir.path() / "ready.txt.tmp", "renamed");
  fs::rename(dir.path() / "ready.txt.tmp", file);
  settle();
  expect_new_change("renamed into place");

  watch->reset();
  testing::write_file(file, "again");
  settle();
  EXPECT_EQ(changes, seen) << "after the watch has gone";

  EXPECT_FALSE(webshell::watch_file(*fake.backend, dir.path() / "missing" / "ready.txt", [] {}));
}

TEST(EventLoop, AChildWatchReportsHowTheChildEndedAndItIsReapedOnce) {
  struct Case {
    std::string script;
    webshell::LaunchPlan plan;
    std::string status;
  };
  const Case cases[] = {
      {"exit 3", testing::exiting_child(), "exit code: 3"},
#ifndef _WIN32
      {"kill -KILL $$", shell_script("kill -KILL $$"), "killed by signal SIGKILL"},
#endif
  };
  for (const auto& [script, plan, expected] : cases) {
    FakeApp fake;
    auto child = start(plan);
    std::vector<std::string> seen;
    auto watch = webshell::watch_child_exit(*fake.backend, child, [&](webshell::ExitStatus status) {
      seen.push_back(status.describe());
    });
    ASSERT_TRUE(watch) << watch.error().message;
    fake.backend->run_until([&] { return !seen.empty(); }, 10s);
    fake.backend->run_until([] { return false; }, 100ms);
    EXPECT_EQ(seen, std::vector<std::string>{expected}) << script;
    EXPECT_EQ(fake.backend->source_count(), 0u) << script;
    // The owner sees the same status without a second wait, and the pid is free.
    auto status = child.try_wait();
    ASSERT_TRUE(status && status->has_value()) << script;
    EXPECT_EQ((*status)->describe(), expected) << script;
    EXPECT_TRUE(testing::process_gone(child.pid())) << script;
  }
}

TEST(EventLoop, AChildWatchStaysSilentWhenTheOwnerLetsTheChildGo) {
  FakeApp fake;
  std::optional<webshell::ChildProcess> child = start(testing::long_running_child());
  int pid = child->pid();
  bool reported = false;
  auto watch = webshell::watch_child_exit(*fake.backend, *child,
                                          [&](webshell::ExitStatus) { reported = true; });
  ASSERT_TRUE(watch);
  child.reset();  // killed and reaped by its owner
  fake.backend->run_until([] { return false; }, 200ms);
  EXPECT_FALSE(reported);
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_EQ(fake.backend->source_count(), 0u);
}

TEST(EventLoop, AChildWatchOutlivesAMoveOfItsChild) {
  FakeApp fake;
  auto child = start(testing::long_running_child());
  std::optional<std::string> seen;
  auto watch = webshell::watch_child_exit(
      *fake.backend, child, [&](webshell::ExitStatus status) { seen = status.describe(); });
  ASSERT_TRUE(watch);
  webshell::ChildProcess held(std::move(child));
  ASSERT_TRUE(held.kill());
  fake.backend->run_until([&] { return seen.has_value(); }, 10s);
  EXPECT_EQ(seen, testing::kKilledStatus);
}

#ifndef _WIN32
// Held while the shell launches its service and loads its desktop module: a termination asked
// for meanwhile reaches the shell once its loop can handle it, and never stays held in the
// service launched meanwhile.
TEST(EventLoop, HeldTerminationSignalsArriveOnReleaseAndChildrenStartWithoutThem) {
  static volatile sig_atomic_t delivered = 0;
  struct sigaction count {};
  count.sa_handler = [](int) { delivered = delivered + 1; };
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGTERM, &count, &before), 0);

  webshell::hold_termination_signals();
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  EXPECT_EQ(delivered, 0);
  auto child = start(shell_script("exec sleep 30"));
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  auto status = child.wait();
  webshell::release_termination_signals();
  EXPECT_EQ(delivered, 1);
  webshell::release_termination_signals();  // a second release changes nothing

  sigaction(SIGTERM, &before, nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "killed by signal SIGTERM");
}
#endif

}  // namespace
}  // namespace korvane
