/*
 * Tests how the settings and help utility windows are opened, shown again and closed relative to
 * the console window on the fake backend. Each test builds a Fixture, which sets the service port
 * from the console's address, creates the console window and then clears the recorded calls, so
 * each call log starts at the utility operation. The tests check the page address derived from the
 * console's, the window options for each kind, and the order of backend requests. They also check
 * where that order stops when a request fails, and the error text returned when opening or closing
 * is refused.
 */
#include "utility_windows.h"

#include <gtest/gtest.h>

#include <charconv>

#include "app_state.h"
#include "test_support.h"

namespace korvane {
namespace {

using testing::FakeApp;
using webshell::WindowButton;
using Calls = std::vector<std::string>;

// Its port, 4100, is the same as kFakeServicePort.
constexpr std::string_view kConsoleAddress = "http://127.0.0.1:4100/";

struct Fixture {
  explicit Fixture(std::string_view console_address = kConsoleAddress) {
    // The service runs on the port of the page the console shows.
    std::string_view port = console_address.substr(std::string_view("http://127.0.0.1:").size());
    // Writes through the optional port, which FakeApp has already set to kFakeServicePort, so it
    // holds a value.
    std::from_chars(port.data(), port.data() + port.size(), *fake.app->state<ServerChild>().port);
    EXPECT_TRUE(fake.app->create_window(
        {.label = "console", .url = webshell::WindowUrl::external(std::string(console_address))}));
    // Clears the recorded calls so the console's own creation never shows up in a test's call log.
    fake.backend->clear_calls();
  }
  webshell::FakeBackend& backend() { return *fake.backend; }
  webshell::App& app() { return *fake.app; }
  FakeApp fake;
};

// Spells an absent context value in the brace-initialised cases below.
std::optional<std::string> none() {
  return std::nullopt;
}

TEST(OpenUtilityWindow, DerivesThePageAddressFromTheConsolesCurrentAddress) {
  struct Case {
    std::string_view console;
    std::string_view utility;
    std::optional<std::string> return_context, section, topic;
    std::string_view expected;
  };
  // Each expected address puts mode first, then from, section and topic, with settings served at
  // /setup. For example, the console at /library/clip?id=7&mode=tab#notes opening settings from
  // library gives /setup?mode=window&from=library#notes.
  const Case cases[] = {
      {kConsoleAddress, "help", none(), none(), none(), "http://127.0.0.1:4100/help?mode=window"},
      {kConsoleAddress, "settings", "review", "storage", none(),
       "http://127.0.0.1:4100/setup?mode=window&from=review&section=storage"},
      {kConsoleAddress, "help", "handoff", "machine", "deliver-handoff",
       "http://127.0.0.1:4100/help?mode=window&from=handoff&section=machine&topic=deliver-handoff"},
      // The lists do not depend on the kind.
      {kConsoleAddress, "settings", none(), none(), "keys",
       "http://127.0.0.1:4100/setup?mode=window&topic=keys"},
      // Values off their lists are dropped: the view name, other cases, empty text, another
      // list's value.
      {kConsoleAddress, "settings", "publish", none(), none(),
       "http://127.0.0.1:4100/setup?mode=window"},
      {kConsoleAddress, "settings", "Review", "Storage", "KEYS",
       "http://127.0.0.1:4100/setup?mode=window"},
      {kConsoleAddress, "help", "", "", "", "http://127.0.0.1:4100/help?mode=window"},
      {kConsoleAddress, "help", "storage", "keys", "ingest",
       "http://127.0.0.1:4100/help?mode=window"},
      {kConsoleAddress, "help", "review&x=1", "storage#", "keys ",
       "http://127.0.0.1:4100/help?mode=window"},
      // The console's own path and query go; its fragment and port stay.
      {"http://127.0.0.1:4100/library/clip?id=7&mode=tab#notes", "settings", "library", none(),
       none(), "http://127.0.0.1:4100/setup?mode=window&from=library#notes"},
      {"http://127.0.0.1:61234/?view=review", "help", none(), none(), "start",
       "http://127.0.0.1:61234/help?mode=window&topic=start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.console) + " " + std::string(c.utility));
    // A fresh Fixture per case, so the port and console address come only from that case.
    Fixture f(c.console);
    ASSERT_TRUE(open_utility_window(f.app(), c.utility, {c.return_context, c.section, c.topic}));
    auto* window = f.backend().find(c.utility);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->options.url.kind, webshell::WindowUrl::Kind::kExternal);
    EXPECT_EQ(window->options.url.value, c.expected);
  }
}

TEST(ShowUtilityWindow, FollowsTheConsoleWhereverItHasNavigated) {
  Fixture f;
  // The address is changed after creation, so the test proves the current address is read, not the
  // one the console was created with.
  f.backend().find("console")->url = "http://127.0.0.1:4100/review#clip-3";
  ASSERT_TRUE(show_utility_window(f.app(), "help"));
  EXPECT_EQ(f.backend().find("help")->url, "http://127.0.0.1:4100/help?mode=window#clip-3");
}

TEST(ShowUtilityWindow, CreatesEachKindWithItsTitleSizesAndButtonsThenFocusesIt) {
  struct Case {
    std::string_view utility;
    std::string_view title;
    webshell::LogicalSize size, minimum;
    WindowButton buttons;
  };
  const Case cases[] = {
      {"settings", "Korvane Settings", {980, 760}, {720, 540}, WindowButton::kHidden},
      {"help", "Korvane Help", {1040, 780}, {760, 560}, WindowButton::kShown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utility);
    Fixture f;
    ASSERT_TRUE(show_utility_window(f.app(), c.utility));
    const auto& options = f.backend().find(c.utility)->options;
    EXPECT_EQ(options.label, c.utility);
    EXPECT_EQ(options.title, c.title);
    EXPECT_EQ(options.inner_size, c.size);
    EXPECT_EQ(options.min_inner_size, c.minimum);
    EXPECT_EQ(options.minimize, c.buttons);
    EXPECT_EQ(options.maximize, c.buttons);
    std::string label(c.utility);
    // "url console" comes first because the console's address is read before the window is
    // created.
    EXPECT_EQ(f.backend().calls(), (Calls{"url console", "create " + label, "focus " + label}));
  }
}

TEST(ShowUtilityWindow, ASecondOpenBringsTheFirstWindowBackUnchanged) {
  Fixture f;
  ASSERT_TRUE(open_utility_window(f.app(), "settings", {"review", "storage", none()}));
  f.backend().find("settings")->minimized = true;
  f.backend().set_focused("console");
  f.backend().clear_calls();

  // The second context differs from the first but is ignored: the existing window keeps its first
  // address and is only shown, un-minimised and focused.
  ASSERT_TRUE(open_utility_window(f.app(), "settings", {"library", "machine", "keys"}));

  EXPECT_EQ(f.backend().calls(), (Calls{"show settings", "unminimize settings", "focus settings"}));
  auto* settings = f.backend().find("settings");
  EXPECT_EQ(settings->url, "http://127.0.0.1:4100/setup?mode=window&from=review&section=storage");
  EXPECT_FALSE(settings->minimized);
  EXPECT_TRUE(*f.backend().is_focused("settings"));
}

TEST(ShowUtilityWindow, StopsAtTheFirstRequestThatFails) {
  struct Case {
    std::string_view failing;
    Calls calls;
  };
  const Case cases[] = {
      {"show", {"show help"}},
      {"unminimize", {"show help", "unminimize help"}},
      {"focus", {"show help", "unminimize help", "focus help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Fixture f;
    ASSERT_TRUE(show_utility_window(f.app(), "help"));
    f.backend().clear_calls();
    // The failure is armed after the first show has created help, so the second show takes the
    // path for an existing window.
    f.backend().fail(std::string(c.failing), "help", "the window system said no");

    auto shown = show_utility_window(f.app(), "help");

    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message, "the window system said no");
    // Each log ends with the failing request, so no later request was sent.
    EXPECT_EQ(f.backend().calls(), c.calls);
  }
}

TEST(ShowUtilityWindow, ReportsWhatKeepsTheWindowFromOpening) {
  struct Case {
    std::string_view name;
    std::string_view utility;
    std::function<void(Fixture&)> arrange;
    std::string_view error;
    bool window_left_open = false;
  };
  const Case cases[] = {
      {"console is not a utility", "console", [](Fixture&) {}, "Unknown Korvane utility window."},
      {"names are exact", "Settings", [](Fixture&) {}, "Unknown Korvane utility window."},
      {"empty name", "", [](Fixture&) {}, "Unknown Korvane utility window."},
      {"console closed", "help", [](Fixture& f) { f.backend().close_by_user("console"); },
       "Korvane's main window is unavailable"},
      {"console address unreadable", "help",
       [](Fixture& f) { f.backend().fail("url", "console", "no address yet"); }, "no address yet"},
      {"console shows no web page and no service runs", "help",
       [](Fixture& f) {
         f.backend().find("console")->url = "about:blank";
         // With no port either, nothing can stand in for the blank page, unlike the fallback to
         // the service when a port is known.
         f.fake.app->state<ServerChild>().port.reset();
       },
       "the console window's address about:blank is not a web address"},
      {"creation fails", "settings",
       [](Fixture& f) { f.backend().fail("create", "settings", "out of windows"); },
       "out of windows"},
      {"focus after creation fails", "settings",
       [](Fixture& f) { f.backend().fail("focus", "settings", "focus stolen"); }, "focus stolen",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    f.backend().clear_calls();

    auto shown = open_utility_window(f.app(), c.utility, {"review", none(), none()});

    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message, c.error);
    // Only the two real kinds reach the backend; an unknown name is refused before any call.
    if (c.utility == "help" || c.utility == "settings") {
      EXPECT_EQ(f.backend().find(c.utility) != nullptr, c.window_left_open);
    } else {
      EXPECT_TRUE(f.backend().calls().empty());  // not even the console is touched
    }
  }
}

TEST(CloseUtilityWindow, HandsFocusToTheConsoleThenDestroysTheWindowOnTheLoop) {
  Fixture f;
  ASSERT_TRUE(show_utility_window(f.app(), "settings"));
  f.backend().find("console")->minimized = true;
  f.backend().find("console")->visible = false;
  f.backend().clear_calls();

  ASSERT_TRUE(close_utility_window(f.app(), "settings"));

  // The console is shown and focused but never un-minimised here.
  EXPECT_EQ(f.backend().calls(), (Calls{"show console", "focus console", "destroy settings"}));
  // The console stays minimised even though it is made visible and focused.
  EXPECT_TRUE(f.backend().find("console")->minimized);
  EXPECT_TRUE(f.backend().find("console")->visible);
  EXPECT_NE(f.backend().find("settings"), nullptr);  // queued, not gone yet
  f.backend().run_pending();
  EXPECT_EQ(f.backend().find("settings"), nullptr);
  EXPECT_EQ(f.backend().window_labels(), Calls{"console"});
}

TEST(CloseUtilityWindow, ClosesTheWindowEvenWhenTheConsoleIsGone) {
  Fixture f;
  ASSERT_TRUE(show_utility_window(f.app(), "help"));
  // With the console gone, the show and focus steps are skipped and only the destroy is requested.
  f.backend().close_by_user("console");
  f.backend().clear_calls();

  ASSERT_TRUE(close_utility_window(f.app(), "help"));
  f.backend().run_pending();

  EXPECT_EQ(f.backend().calls(), Calls{"destroy help"});
  EXPECT_TRUE(f.backend().window_labels().empty());
}

TEST(CloseUtilityWindow, RefusesAndKeepsTheWindowOpen) {
  struct Case {
    std::string_view name;
    std::string_view utility;
    std::function<void(Fixture&)> arrange;
    std::string_view error;
  };
  const Case cases[] = {
      {"console is not a utility", "console", [](Fixture&) {},
       "Only a Korvane utility window can use Done."},
      {"names are exact", "Help", [](Fixture&) {}, "Only a Korvane utility window can use Done."},
      {"already closed", "help", [](Fixture&) {}, "The help window is already closed."},
      {"console cannot be shown", "settings",
       [](Fixture& f) { f.backend().fail("show", "console", "cannot show"); }, "cannot show"},
      {"console cannot take focus", "settings",
       [](Fixture& f) { f.backend().fail("focus", "console", "cannot focus"); }, "cannot focus"},
      {"destroy request undeliverable", "settings",
       [](Fixture& f) { f.backend().fail("destroy", "settings", "loop is gone"); }, "loop is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(show_utility_window(f.app(), "settings"));
    c.arrange(f);

    auto closed = close_utility_window(f.app(), c.utility);
    f.backend().run_pending();

    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, c.error);
    // Every refusal leaves both windows open, even after the queued work has run.
    EXPECT_EQ(f.backend().window_labels(), (Calls{"console", "settings"}));
  }
}

}  // namespace
}  // namespace korvane
