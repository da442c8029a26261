#include "service_watch.h"

#ifndef _WIN32
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_state.h"
#include "console_service.h"
#include "data_root.h"
#include "menu.h"
#include "shell.h"
#include "test_support.h"
#include "web_policy.h"
#include "webshell/assets.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The service ended behind the shell's back: by a signal on Linux, by TerminateProcess on Windows.
#ifdef _WIN32
constexpr std::string_view kStoppedPage =
    "shell://localhost/service-stopped.html?reason=exit+code%3A+1";
#else
constexpr std::string_view kStoppedPage =
    "shell://localhost/service-stopped.html?reason=killed+by+signal+SIGKILL";
#endif

// A started console (service, window, menu) with Settings and Help open, on a bundle whose
// service the test can end.
struct Fixture : testing::BundledApp {
  Fixture() {
    EXPECT_TRUE(testing::start_and_wait(fake));
    for (std::string_view label : {"settings", "help"}) {
      EXPECT_TRUE(fake.app->create_window({.label = std::string(label)}));
    }
  }
  int service_pid() {
    auto& server = fake.app->state<ServerChild>();
    return server.child ? server.child->pid() : -1;
  }
  // Runs the event loop until the service has been taken for ended.
  void run_loop() {
    fake.backend->run_until([&] { return !running_service_port(*fake.app); });
    fake.backend->run_pending();
  }
  // Runs the event loop until a restart has its service running.
  void run_restart() {
    fake.backend->run_until([&] { return running_service_port(*fake.app).has_value(); });
  }
  std::string console_url() { return fake.backend->find("console")->url; }
};

TEST(ServiceWatch, AServiceThatDiesIsReapedToldAndReplacedByTheStoppedPage) {
  Fixture f;
  int pid = f.service_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(running_service_port(*f.fake.app));

  std::size_t told_before = f.fake.backend->told_shown_origins.size();
  testing::kill_process(pid);
  ::testing::internal::CaptureStderr();
  f.run_loop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane service stopped unexpectedly: " + std::string(testing::kKilledStatus) + "\n");

  EXPECT_TRUE(testing::process_gone(pid));  // already reaped: no zombie
  EXPECT_EQ(f.service_pid(), -1);
  EXPECT_FALSE(running_service_port(*f.fake.app));
  EXPECT_EQ(f.console_url(), kStoppedPage);
  // The page processes were told at once, and what they hear admits only built-in pages, not
  // the dead port.
  EXPECT_GT(f.fake.backend->told_shown_origins.size(), told_before);
  EXPECT_EQ(ShellWebPolicy().shown_origins(*f.fake.app),
            std::vector<std::string>{std::string(webshell::kBuiltInOrigin)});
  EXPECT_EQ(f.fake.backend->find("settings"), nullptr);
  EXPECT_EQ(f.fake.backend->find("help"), nullptr);
  EXPECT_EQ(f.fake.backend->source_count(), 0u);

  // The items that would drive the service's pages do nothing now, and say why.
  f.fake.backend->clear_calls();
  ::testing::internal::CaptureStderr();
  for (std::string id : {"nav-review", "nav-ingest-new", "settings", "help-guide", "zoom-in"}) {
    f.fake.backend->activate_menu_item(id);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane view switch failed: the console service is not running\n"
            "Korvane view switch failed: the console service is not running\n"
            "Korvane Settings failed to open: the console service is not running\n"
            "Korvane Help failed to open: the console service is not running\n"
            "Korvane native zoom failed: the console service is not running\n");
  EXPECT_TRUE(f.fake.backend->find("console")->scripts.empty());
  EXPECT_EQ(f.fake.backend->find("settings"), nullptr);
  EXPECT_DOUBLE_EQ(f.fake.backend->find("console")->zoom, 1.0);
}

#ifndef _WIN32
// Makes pidfd_open fail with ENOSYS in this process, as on a kernel older than 5.3.
void deny_process_descriptors() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::_Exit(3);
  }
}

TEST(ServiceWatch, WithoutProcessDescriptorsTheEndIsStillSeen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        deny_process_descriptors();
        Fixture f;
        pid_t pid = f.service_pid();
        if (pid <= 0) {
          std::_Exit(2);
        }
        kill(pid, SIGKILL);
        f.run_loop();
        std::_Exit(f.console_url() == kStoppedPage && !running_service_port(*f.fake.app) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST(ServiceWatch, AServiceTheShellStopsItselfEndsTheWatchSilently) {
  Fixture f;
  stop_console_service(*f.fake.app);
  ::testing::internal::CaptureStderr();
  f.fake.backend->run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(f.console_url().starts_with("http://127.0.0.1:"));
  EXPECT_NE(f.fake.backend->find("settings"), nullptr);
  EXPECT_EQ(f.fake.backend->source_count(), 0u);
}

TEST(ServiceWatch, RestartRunsTheStartUpAgainIntoTheOpenConsole) {
  Fixture f;
  std::string first_address = f.console_url();
  testing::kill_process(f.service_pid());
  ::testing::internal::CaptureStderr();
  f.run_loop();
  ::testing::internal::GetCapturedStderr();

  f.fake.backend->clear_calls();
  restart_console(*f.fake.app);
  f.run_restart();
  ASSERT_GT(f.service_pid(), 0);
  auto port = running_service_port(*f.fake.app);
  ASSERT_TRUE(port);
  EXPECT_EQ(f.console_url(), fmt::format("http://127.0.0.1:{}/", *port));
  EXPECT_NE(f.console_url(), first_address);
  // The same window, navigated: nothing was created again, and the new service is watched.
  EXPECT_EQ(std::ranges::count(f.fake.backend->calls(), std::string("create console")), 0);
  EXPECT_EQ(f.fake.backend->source_count(), 1u);

  // A second request while the service runs changes nothing.
  int running = f.service_pid();
  restart_console(*f.fake.app);
  EXPECT_EQ(f.service_pid(), running);
}

TEST(ServiceWatch, AFailedRestartShowsTheProblemPageInTheConsoleWithItsRestartButton) {
  Fixture f;
  testing::kill_process(f.service_pid());
  ::testing::internal::CaptureStderr();
  f.run_loop();
  ::testing::internal::GetCapturedStderr();

  fs::remove(f.temp.path() / "bundle/vendor/ffmpeg-bin/ffprobe.exe");
  ::testing::internal::CaptureStderr();
  restart_console(*f.fake.app);
  std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(error.starts_with("Korvane startup failed: ")) << error;
  EXPECT_EQ(f.console_url(), "shell://localhost/startup-error.html#restart");
  EXPECT_EQ(f.fake.backend->find("startup-error"), nullptr);
  EXPECT_EQ(
      testing::read_file(f.root / "startup-error.txt"),
      "Korvane startup failed\n\n" + error.substr(std::string("Korvane startup failed: ").size()));
  EXPECT_FALSE(running_service_port(*f.fake.app));

  // Mended, the next try succeeds.
  testing::write_file(f.temp.path() / "bundle/vendor/ffmpeg-bin/ffprobe.exe", "");
  restart_console(*f.fake.app);
  f.run_restart();
  EXPECT_TRUE(f.console_url().starts_with("http://127.0.0.1:"));
}

}  // namespace
}  // namespace korvane
