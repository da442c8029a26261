#include "web_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_state.h"
#include "shell.h"
#include "test_support.h"
#include "utility_windows.h"
#include "webshell/process.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using Kind = webshell::NavigationRequest::Kind;
using webshell::PermissionKind;

constexpr std::string_view kService = "http://127.0.0.1:4100";

// The shell's policy and permission set on the fake backend, with a stand-in service process.
struct PolicyApp {
  PolicyApp() {
    auto fake = std::make_unique<webshell::FakeBackend>();
    backend = fake.get();
    app = webshell::AppBuilder()
              .web_policy(std::make_unique<ShellWebPolicy>([this] { return now; }))
              .build(make_context(), std::move(fake));
    app->manage<ServerChild>();
    install_web_policy(*app);
  }

  void start_service() {
    auto child = webshell::spawn(testing::long_running_child());
    ASSERT_TRUE(child) << child.error().message;
    auto& server = app->state<ServerChild>();
    server.child = std::move(*child);
    server.port = 4100;
  }

  void stop_service() {
    auto& child = app->state<ServerChild>().child;
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
  }

  // What a page call from the console window at this origin gets.
  webshell::Result<nlohmann::json> call_from(std::string origin) {
    return *backend->page_call(
        {.command = "app.name", .window_label = "console", .origin = std::move(origin)});
  }

  bool navigate(Kind kind,
                std::string url,
                std::string home = std::string(kService) + "/",
                bool gesture = true) {
    return app->web_policy().allow_navigation(*app, {.kind = kind,
                                                     .window_label = "console",
                                                     .url = std::move(url),
                                                     .home_url = home,
                                                     .user_gesture = gesture});
  }

  std::chrono::steady_clock::time_point now{};
  webshell::FakeBackend* backend;
  std::unique_ptr<webshell::App> app;
};

TEST(WebPolicy, BridgeAdmitsOnlyThePortOfTheServiceWhileItRuns) {
  PolicyApp policy;
  EXPECT_FALSE(policy.call_from(std::string(kService)));  // no service yet

  policy.start_service();
  EXPECT_TRUE(policy.call_from(std::string(kService)));
  auto other = policy.call_from("http://127.0.0.1:4101");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "the command app.name is not allowed for window console at origin "
            "http://127.0.0.1:4101");
  EXPECT_TRUE(policy.call_from("shell://localhost"));  // built-in pages do not depend on it

  // Once the service has ended its port may belong to anyone.
  policy.stop_service();
  EXPECT_FALSE(policy.call_from(std::string(kService)));
}

// A stand-in opener needs a program found on PATH: xdg-open, as on Linux. On Windows the opener
// is the system's own (ShellExecuteW), which a test could only watch opening a real browser.
#ifndef _WIN32
// Records what the policy hands to the desktop's browser: a fake xdg-open first on PATH.
class Browser {
 public:
  Browser() : path_guard_("PATH", dir_.path().string() + ":/usr/bin:/bin") {
    testing::write_file(dir_.path() / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + log().string() + "\"\n");
    fs::permissions(dir_.path() / "xdg-open", fs::perms::owner_all);
  }
  fs::path log() const { return dir_.path() / "opened.txt"; }
  // The program is not waited for; the calls so far, once the expected count has arrived.
  std::string opened(std::size_t expected_lines) const {
    for (int i = 0; i < 200; ++i) {
      std::string text = fs::exists(log()) ? testing::read_file(log()) : "";
      if (static_cast<std::size_t>(std::ranges::count(text, '\n')) >= expected_lines) {
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return fs::exists(log()) ? testing::read_file(log()) : "";
  }

 private:
  testing::TempDir dir_;
  testing::EnvGuard path_guard_;
};

TEST(WebPolicy, WindowsStayOnTheirOwnPagesAndWebAddressesGoToTheBrowser) {
  PolicyApp policy;
  policy.start_service();
  Browser browser;
  // While the service is down, a link to its address goes nowhere: not to the browser, where
  // another program may answer on its port. (Nothing must reach the browser's log below.)
  auto& server = policy.app->state<ServerChild>();
  server.port.reset();
  EXPECT_FALSE(policy.navigate(Kind::kFollow, "http://127.0.0.1:4100/review?clip=3"));
  server.port = 4100;

  struct Case {
    Kind kind;
    std::string url;
    bool allowed;
    std::string_view line;  // on standard error
  };
  const Case cases[] = {
      {Kind::kFollow, "http://127.0.0.1:4100/review?clip=3", true, ""},
      {Kind::kLoad, "http://127.0.0.1:4100/", true, ""},
      {Kind::kShown, "http://127.0.0.1:4100/library", true, ""},
      // Another port is another origin: to the browser, like any web address.
      {Kind::kFollow, "http://127.0.0.1:4101/", false, ""},
      {Kind::kLoad, "https://example.com/docs", false, ""},
      {Kind::kNewWindow, "http://example.com/popup", false, ""},
      // The service's own address in a new window: refused, and said so.
      {Kind::kNewWindow, "http://127.0.0.1:4100/clip", false,
       "Korvane did not open a new window for http://127.0.0.1:4100/clip\n"},
      // Other schemes go nowhere, and the line says why.
      {Kind::kLoad, "file:///etc/passwd", false,
       "Korvane did not open file:///etc/passwd: pages may not reach the files of this "
       "computer\n"},
      {Kind::kFollow, "FILE:///home", false,
       "Korvane did not open FILE:///home: pages may not reach the files of this computer\n"},
      {Kind::kFollow, "shell://localhost/startup-error.html", false,
       "Korvane did not open shell://localhost/startup-error.html: pages may not reach the "
       "shell's own pages\n"},
      {Kind::kFollow, "mailto:ops@example.com", false,
       "Korvane did not open mailto:ops@example.com: not a web address\n"},
      // A page that slipped through is only put back: nothing is opened, nothing said.
      {Kind::kShown, "about:blank", false, ""},
      {Kind::kShown, "https://example.com/", false, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(policy.navigate(c.kind, c.url), c.allowed) << c.url;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.url;
  }
  EXPECT_EQ(browser.opened(3),
            "http://127.0.0.1:4101/\nhttps://example.com/docs\nhttp://example.com/popup\n");

  // A window opened on a built-in page keeps to the built-in origin.
  EXPECT_TRUE(policy.navigate(Kind::kShown, "shell://localhost/startup-error.html",
                              "shell://localhost/startup-error.html"));
  EXPECT_FALSE(policy.navigate(Kind::kShown, "http://127.0.0.1:4100/",
                               "shell://localhost/startup-error.html"));
}

TEST(WebPolicy, TheBrowserGetsAddressesOnlyWhenAskedAndNotInFloods) {
  PolicyApp policy;
  policy.start_service();
  Browser browser;
  auto hand = [&](std::string url, bool gesture = true) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(policy.navigate(Kind::kFollow, url, std::string(kService) + "/", gesture));
    return ::testing::internal::GetCapturedStderr();
  };
  // A script's click, with no click or key press of the operator behind it.
  EXPECT_EQ(hand("https://example.com/a", false),
            "Korvane did not hand https://example.com/a to the browser: no click or key press "
            "asked for it\n");
  EXPECT_EQ(hand("https://example.com/a"), "");
  EXPECT_EQ(hand("https://example.com/a"),
            "Korvane did not hand https://example.com/a to the browser again so soon\n");
  EXPECT_EQ(hand("https://example.com/b"), "");
  EXPECT_EQ(hand("https://example.com/c"), "");
  EXPECT_EQ(hand("https://example.com/d"),
            "Korvane did not hand https://example.com/d to the browser: too many addresses in a "
            "short time\n");
  // Ten seconds on, the page may hand addresses again, the same one too.
  policy.now += std::chrono::seconds(10);
  EXPECT_EQ(hand("https://example.com/a"), "");
  EXPECT_EQ(browser.opened(4),
            "https://example.com/a\nhttps://example.com/b\nhttps://example.com/c\n"
            "https://example.com/a\n");
}
#endif

TEST(WebPolicy, DownloadsOnlyFromTheServiceAndPermissionsOnlyForItsNotifications) {
  PolicyApp policy;
  policy.start_service();
  auto& web = policy.app->web_policy();
  auto download = [&](std::string label, std::string url) {
    return web.allow_download(*policy.app,
                              {.window_label = std::move(label), .url = std::move(url)});
  };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(download("console", "http://127.0.0.1:4100/export/clipmap.csv"));
  EXPECT_TRUE(download("console", "blob:http://127.0.0.1:4100/5b1f0c7e"));
  EXPECT_FALSE(download("console", "http://127.0.0.1:4101/evil.txt"));
  EXPECT_FALSE(download("console", "data:text/plain,x"));
  EXPECT_FALSE(download("", "http://127.0.0.1:4100/no-window.txt"));
  web.download_failed(*policy.app, {}, "the disk is full");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane refused a download from http://127.0.0.1:4101/evil.txt\n"
            "Korvane refused a download from data:text/plain,x\n"
            "Korvane refused a download from http://127.0.0.1:4100/no-window.txt\n"
            "Korvane download failed: the disk is full\n");

  auto permit = [&](std::string origin, PermissionKind kind) {
    return web.allow_permission(
        *policy.app, {.window_label = "console", .origin = std::move(origin), .kind = kind});
  };
  EXPECT_TRUE(permit(std::string(kService), PermissionKind::kNotifications));
  EXPECT_FALSE(permit("http://127.0.0.1:4101", PermissionKind::kNotifications));
  for (auto kind :
       {PermissionKind::kGeolocation, PermissionKind::kCamera, PermissionKind::kMicrophone,
        PermissionKind::kClipboardRead, PermissionKind::kPointerLock, PermissionKind::kOther}) {
    EXPECT_FALSE(permit(std::string(kService), kind));
  }
  EXPECT_EQ(web.notification_origins(*policy.app), std::vector<std::string>{std::string(kService)});
}

TEST(WebPolicy, APageFloodingRefusalsGetsAFewLinesPerWindowAndThenOneCount) {
  std::string lines;
  {
    PolicyApp policy;
    policy.start_service();
    auto refuse = [&](std::string label, std::string url) {
      EXPECT_FALSE(policy.app->web_policy().allow_navigation(
          *policy.app, {.kind = Kind::kNewWindow,
                        .window_label = std::move(label),
                        .url = std::move(url),
                        .home_url = std::string(kService) + "/"}));
    };
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
      refuse("console", fmt::format("{}/popup-{}", kService, i));
    }
    // Another window has lines of its own, and so does a dropped address of the flooding one.
    refuse("settings", std::string(kService) + "/settings-popup");
    EXPECT_FALSE(policy.app->web_policy().allow_download(
        *policy.app, {.window_label = "console", .url = "http://127.0.0.1:4101/x"}));
    // Ten seconds on, the window's lines go out again.
    policy.now += std::chrono::seconds(10);
    refuse("console", std::string(kService) + "/later");
    lines = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
  }
  // The count of what was held back is said when its interval ends, or at the latest at exit.
  lines += ::testing::internal::GetCapturedStderr();
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    expected += fmt::format("Korvane did not open a new window for {}/popup-{}\n", kService, i);
  }
  expected += fmt::format("Korvane did not open a new window for {}/settings-popup\n", kService);
  expected += fmt::format("Korvane did not open a new window for {}/later\n", kService);
  expected +=
      "Korvane refused 16 more requests of window console within 10 s, without a line for "
      "each\n";
  EXPECT_EQ(lines, expected);
}

TEST(WebPolicy, APromptIsShownOnlyForTheRunningServicesFrames) {
  PolicyApp policy;
  auto& web = policy.app->web_policy();
  auto shown = [&](std::string origin) {
    return web.allow_prompt(*policy.app, {.window_label = "console", .origin = std::move(origin)});
  };
  EXPECT_FALSE(shown(std::string(kService))) << "no service has started";
  policy.start_service();
  EXPECT_TRUE(shown(std::string(kService)));
  for (const char* other :
       {"http://127.0.0.1:4101", "null", "http://localhost:4100", "https://127.0.0.1:4100", ""}) {
    EXPECT_FALSE(shown(other)) << other;
  }
  EXPECT_FALSE(shown(std::string(webshell::kBuiltInOrigin)));
  policy.stop_service();
  EXPECT_FALSE(shown(std::string(kService))) << "the service has ended";
}

TEST(WebPolicy, DropEventsReachOnlyAnAdmittedPage) {
  PolicyApp policy;
  policy.start_service();
  ASSERT_TRUE(policy.app->create_window(
      {.label = "console", .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
  auto listened = policy.backend->page_call({.command = "event.listen",
                                             .arguments = {{"event", "drag-drop"}},
                                             .window_label = "console",
                                             .origin = std::string(kService)});
  ASSERT_TRUE(listened && *listened);

  webshell::DragEvent drop{.kind = webshell::DragEvent::Kind::kDrop,
                           .paths = {"/media/operator/A001_CARD"},
                           .position = {120, 480}};
  policy.backend->host()->backend_drag("console", drop);
  auto& scripts = policy.backend->find("console")->scripts;
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"(\"paths\":[\"/media/operator/A001_CARD\"])"), std::string::npos)
      << scripts[0];
  EXPECT_NE(scripts[0].find(R"(\"position\":{\"x\":120.0,\"y\":480.0})"), std::string::npos)
      << scripts[0];

  // The same window showing another port's page hears nothing.
  policy.backend->find("console")->url = "http://127.0.0.1:4101/";
  policy.backend->host()->backend_drag("console", drop);
  EXPECT_EQ(scripts.size(), 1u);
}

TEST(WebPolicy, UtilityWindowsOpenOnTheServiceWhenTheConsoleShowsNoPageOfIt) {
  for (std::string_view shown : {"about:blank", "", "http://127.0.0.1:4101/"}) {
    PolicyApp policy;
    policy.start_service();
    ASSERT_TRUE(policy.app->create_window(
        {.label = "console", .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
    policy.backend->find("console")->url = std::string(shown);
    ASSERT_TRUE(show_utility_window(*policy.app, "help"));
    EXPECT_EQ(policy.backend->find("help")->url, "http://127.0.0.1:4100/help?mode=window") << shown;
  }
}

TEST(WebPolicy, WebsiteDataLivesUnderTheDataRoot) {
  PolicyApp policy;
  ASSERT_TRUE(start_web_engine(*policy.app, "/data/root"));
  ASSERT_TRUE(policy.backend->website_data);
  EXPECT_EQ(policy.backend->website_data->data_directory, "/data/root/website-data");
  EXPECT_EQ(policy.backend->website_data->cache_directory, "/data/root/website-cache");
  EXPECT_TRUE(policy.backend->website_data->forget_page_storage);
}

}  // namespace
}  // namespace korvane
