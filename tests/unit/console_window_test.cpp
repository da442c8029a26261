/*
 * Tests working_window, which picks the window that reload and zoom act on. Each case creates
 * windows by label in a fresh FakeApp, sets which one the backend reports focused, and makes
 * chosen focus queries fail. It then compares the label of the chosen window, or its absence.
 */
#include "console_window.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane {
namespace {

using testing::FakeApp;

// The one table for "a focused Settings or Help window, else the console", which the reload and
// the zoom both act on.
TEST(WorkingWindow, IsAFocusedSettingsOrHelpWindowElseTheConsole) {
  // failing_focus_queries lists windows whose is_focused query errors; working is the expected
  // label, or none.
  struct Case {
    std::string name;
    std::vector<std::string> windows;
    std::optional<std::string> focused;
    std::vector<std::string> failing_focus_queries;
    std::optional<std::string> working;
  };
  // A focus query that fails counts as not focused, so "help cannot answer" falls back to the
  // console. With no console and no focused Settings or Help window, no window is chosen.
  const Case cases[] = {
      {"settings focused", {"console", "settings", "help"}, "settings", {}, "settings"},
      {"help focused", {"console", "settings", "help"}, "help", {}, "help"},
      {"console focused", {"console", "help"}, "console", {}, "console"},
      {"nothing focused", {"console", "settings", "help"}, std::nullopt, {}, "console"},
      {"help cannot answer", {"console", "help"}, "help", {"help"}, "console"},
      {"no focus query answers",
       {"console", "settings", "help"},
       "settings",
       {"settings", "help", "console"},
       "console"},
      {"no console, help focused", {"help"}, "help", {}, "help"},
      {"no console, nothing focused", {"settings", "help"}, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp fake;
    for (const auto& label : c.windows) {
      ASSERT_TRUE(fake.app->create_window({.label = label}));
    }
    fake.backend->set_focused(c.focused);
    for (const auto& label : c.failing_focus_queries) {
      fake.backend->fail("is_focused", label, "no answer");
    }
    auto window = working_window(*fake.app);
    // Maps the result to its label so that "no window" compares as nullopt.
    EXPECT_EQ(window ? std::optional(window->label()) : std::nullopt, c.working);
  }
}

}  // namespace
}  // namespace korvane
