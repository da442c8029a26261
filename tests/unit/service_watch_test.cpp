#include "service_watch.h"

#include <poll.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_state.h"
#include "console_service.h"
#include "data_root.h"
#include "menu.h"
#include "shell.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoppedPage =
    "shell://localhost/service-stopped.html?reason=killed+by+signal+SIGKILL";

// A started console (service, window, menu) with Settings and Help open, on a bundle whose
// service the test can end.
struct Fixture : testing::BundledApp {
  Fixture() {
    EXPECT_TRUE(start_console(*fake.app));
    for (std::string_view label : {"settings", "help"}) {
      EXPECT_TRUE(fake.app->create_window({.label = std::string(label)}));
    }
  }
  pid_t service_pid() {
    auto& server = fake.app->state<ServerChild>();
    return server.child ? server.child->pid() : -1;
  }
  // Lets the event loop see what the system says about the watched descriptor.
  void run_loop_once() {
    for (int fd : fake.backend->watched_descriptors()) {
      pollfd watched{fd, POLLIN, 0};
      if (poll(&watched, 1, 5000) == 1) {
        fake.backend->descriptor_ready(fd);
      }
    }
    fake.backend->run_pending();
  }
  std::string console_url() { return fake.backend->find("console")->url; }
};

TEST(ServiceWatch, AServiceThatDiesIsReapedToldAndReplacedByTheStoppedPage) {
  Fixture f;
  pid_t pid = f.service_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(running_service_port(*f.fake.app));

  kill(pid, SIGKILL);
  ::testing::internal::CaptureStderr();
  f.run_loop_once();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane service stopped unexpectedly: killed by signal SIGKILL\n");

  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped: no zombie
  EXPECT_EQ(f.service_pid(), -1);
  EXPECT_FALSE(running_service_port(*f.fake.app));
  EXPECT_EQ(f.console_url(), kStoppedPage);
  EXPECT_EQ(f.fake.backend->find("settings"), nullptr);
  EXPECT_EQ(f.fake.backend->find("help"), nullptr);
  EXPECT_TRUE(f.fake.backend->watched_descriptors().empty());

  // The items that would drive the service's pages do nothing now.
  f.fake.backend->clear_calls();
  for (std::string id : {"nav-review", "nav-ingest-new", "settings", "help-guide", "zoom-in"}) {
    f.fake.backend->activate_menu_item(id);
  }
  EXPECT_TRUE(f.fake.backend->find("console")->scripts.empty());
  EXPECT_EQ(f.fake.backend->find("settings"), nullptr);
  EXPECT_DOUBLE_EQ(f.fake.backend->find("console")->zoom, 1.0);
}

TEST(ServiceWatch, AServiceTheShellStopsItselfEndsTheWatchSilently) {
  Fixture f;
  stop_console_service(*f.fake.app);
  ::testing::internal::CaptureStderr();
  f.run_loop_once();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(f.console_url().starts_with("http://127.0.0.1:"));
  EXPECT_NE(f.fake.backend->find("settings"), nullptr);
  EXPECT_TRUE(f.fake.backend->watched_descriptors().empty());
}

TEST(ServiceWatch, RestartRunsTheStartUpAgainIntoTheOpenConsole) {
  Fixture f;
  std::string first_address = f.console_url();
  kill(f.service_pid(), SIGKILL);
  ::testing::internal::CaptureStderr();
  f.run_loop_once();
  ::testing::internal::GetCapturedStderr();

  f.fake.backend->clear_calls();
  restart_console(*f.fake.app);
  ASSERT_GT(f.service_pid(), 0);
  auto port = running_service_port(*f.fake.app);
  ASSERT_TRUE(port);
  EXPECT_EQ(f.console_url(), fmt::format("http://127.0.0.1:{}/", *port));
  EXPECT_NE(f.console_url(), first_address);
  // The same window, navigated: nothing was created again, and the new service is watched.
  EXPECT_EQ(std::ranges::count(f.fake.backend->calls(), std::string("create console")), 0);
  EXPECT_EQ(f.fake.backend->watched_descriptors().size(), 1u);

  // A second request while the service runs changes nothing.
  pid_t running = f.service_pid();
  restart_console(*f.fake.app);
  EXPECT_EQ(f.service_pid(), running);
}

TEST(ServiceWatch, AFailedRestartShowsTheProblemPageInTheConsoleWithItsRestartButton) {
  Fixture f;
  kill(f.service_pid(), SIGKILL);
  ::testing::internal::CaptureStderr();
  f.run_loop_once();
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
  EXPECT_TRUE(f.console_url().starts_with("http://127.0.0.1:"));
}

}  // namespace
}  // namespace korvane
