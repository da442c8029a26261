#include "recovery.h"

#include <gtest/gtest.h>

#include "app_state.h"
#include "test_support.h"

#include "webshell/fake_backend.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Kind = webshell::WindowEvent::Kind;

constexpr std::string_view kConsoleAddress = "http://127.0.0.1:4321/?view=review";

// An application with the recovery policy, one console window and a clock the test moves.
struct Fixture {
  Fixture() {
    auto fake = std::make_unique<webshell::FakeBackend>();
    backend = fake.get();
    app = webshell::AppBuilder()
              .plugin(std::make_unique<RecoveryPlugin>([this] { return now; }))
              .build({}, std::move(fake));
    app->manage<ServerChild>().port = 4321;
    EXPECT_TRUE(app->create_window(
        {.label = "console", .url = webshell::WindowUrl::external(std::string(kConsoleAddress))}));
  }
  void page_ended(std::string label = "console", std::string reason = "the page process crashed") {
    webshell::WindowEvent event{Kind::kPageProcessEnded};
    event.detail = std::move(reason);
    backend->emit(label, event);
  }
  void action(std::string name, std::string label = "console") {
    webshell::WindowEvent event{Kind::kActionRequested};
    event.detail = std::move(name);
    backend->emit(label, event);
  }
  std::string url(std::string_view label = "console") { return backend->find(label)->url; }
  int navigations() {
    return static_cast<int>(std::ranges::count(backend->calls(), std::string("navigate console")));
  }

  std::chrono::steady_clock::time_point now{};
  webshell::FakeBackend* backend;
  std::unique_ptr<webshell::App> app;
};

constexpr std::string_view kStoppedPage =
    "shell://localhost/page-stopped.html?reason=the+page+process+exceeded+its+memory+limit";

TEST(PageRecovery, ReloadsOnceThenShowsTheStoppedPageWhenThePageEndsAgainWithin30Seconds) {
  Fixture f;
  ::testing::internal::CaptureStderr();
  f.page_ended();
  EXPECT_EQ(f.navigations(), 1);
  EXPECT_EQ(f.url(), kConsoleAddress);

  f.now += 29s;
  f.page_ended("console", "the page process exceeded its memory limit");
  EXPECT_EQ(f.url(), kStoppedPage);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane page of the console window stopped (the page process crashed); reloading "
            "it\n"
            "Korvane page of the console window stopped again within 30 seconds (the page process "
            "exceeded its memory limit); not reloading it\n");

  // The stopped page's own process ending is no reason to forget the page behind it.
  f.now += 1s;
  ::testing::internal::CaptureStderr();
  f.page_ended();
  ::testing::internal::GetCapturedStderr();
  f.action("reload");
  EXPECT_EQ(f.url(), kConsoleAddress);
}

TEST(PageRecovery, ReloadsAgainOnceThirtySecondsHavePassed) {
  Fixture f;
  ::testing::internal::CaptureStderr();
  f.page_ended();
  f.now += 30s;
  f.page_ended();
  f.now += 31s;
  f.page_ended();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.navigations(), 3);
  EXPECT_EQ(f.url(), kConsoleAddress);
}

TEST(PageRecovery, KeepsEachWindowApartAndForgetsAClosedOne) {
  Fixture f;
  ASSERT_TRUE(f.app->create_window(
      {.label = "help", .url = webshell::WindowUrl::external("http://127.0.0.1:4321/help")}));
  ::testing::internal::CaptureStderr();
  f.page_ended("console");
  f.page_ended("help");
  EXPECT_EQ(f.url("help"), "http://127.0.0.1:4321/help");
  EXPECT_EQ(f.url("console"), kConsoleAddress);

  f.backend->close_by_user("help");
  ASSERT_TRUE(f.app->create_window(
      {.label = "help", .url = webshell::WindowUrl::external("http://127.0.0.1:4321/help")}));
  f.page_ended("help");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.url("help"), "http://127.0.0.1:4321/help");
}

TEST(PageRecovery, TheReloadActionOnlyActsOnTheStoppedPage) {
  Fixture f;
  // Nothing has stopped: a stray request changes nothing.
  f.action("reload");
  EXPECT_EQ(f.navigations(), 0);

  ::testing::internal::CaptureStderr();
  f.page_ended();
  f.page_ended();
  ::testing::internal::GetCapturedStderr();
  f.action("unknown");
  EXPECT_TRUE(f.url().starts_with("shell://localhost/page-stopped.html?"));
  f.action("reload");
  EXPECT_EQ(f.url(), kConsoleAddress);
  int before = f.navigations();
  f.action("reload");
  EXPECT_EQ(f.navigations(), before);
}

// An engine that cannot make a view ends the run as a start-up failure, whichever window heard
// it first (the console prepared before it exists, or every window waiting for the engine).
// One rule on both platforms: the engine's report starts a wait; a page that answers again
// within it goes on, one that does not is ended and recovered as after a crash, with the reason
// the operator reads. The engine saying it again (WebView2 does, every few seconds) does not
// make the wait longer.
TEST(PageRecovery, APageThatStopsAnsweringIsEndedAfterTheWaitAndRecoveredAsACrash) {
  Fixture f;
  ASSERT_TRUE(f.app->create_window(
      {.label = "settings", .url = webshell::WindowUrl::external(std::string(kConsoleAddress))}));
  ::testing::internal::CaptureStderr();
  f.backend->emit("console", {Kind::kPageUnresponsive});
  f.backend->emit("settings", {Kind::kPageUnresponsive});
  f.backend->emit("settings", {Kind::kPageResponsive});
  std::vector<webshell::EventSource> repeats;
  for (auto at : {1s, 2s, 3s, 4s, 5s, 6s, 7s, 8s}) {
    repeats.push_back(
        f.app->after(at, [&f] { f.backend->emit("console", {Kind::kPageUnresponsive}); }));
  }
  auto ended = [&f](std::string_view label) {
    return std::ranges::count(f.backend->calls(), "end_page_process " + std::string(label));
  };
  EXPECT_EQ(f.navigations(), 0);
  ASSERT_TRUE(f.backend->run_until([&] { return f.navigations() == 1; }, 8s));
  EXPECT_EQ(ended("console"), 1);
  EXPECT_EQ(f.url(), kConsoleAddress);
  repeats.clear();
  f.backend->run_until([] { return false; }, 300ms);
  EXPECT_EQ(ended("settings"), 0);
  EXPECT_EQ(ended("console"), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("console window stopped (the page process stopped responding); reloading it"),
            std::string::npos)
      << err;
}

TEST(EngineFailure, EndsTheRunOnceAsAStartupFailure) {
  Fixture f;
  testing::EnvGuard operators_run("KORVANE_NATIVE_TEST_ROOT", std::nullopt);
  constexpr std::string_view kReason =
      "the web engine could not start: access to its data folder was denied";
  webshell::WindowEvent failed{Kind::kEngineFailed};
  failed.detail = std::string(kReason);
  ::testing::internal::CaptureStderr();
  f.backend->emit("console", failed);
  f.backend->emit("settings", failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane startup failed: " + std::string(kReason) + "\n");
  EXPECT_FALSE(f.app->state<ServerChild>().port.has_value());
  EXPECT_EQ(f.navigations(), 0);
  ASSERT_EQ(f.backend->message_dialogs.size(), 1u);
  EXPECT_EQ(f.backend->message_dialogs[0].second.message,
            "Korvane cannot start: " + std::string(kReason) + ".");
}

}  // namespace
}  // namespace korvane
