/*
 * Tests apply_zoom_command, which steps a shared zoom factor along a fixed ladder, applies it to
 * the working window through the backend, keeps it in the app's ZoomLevel state and, when a path
 * is given, writes a receipt. As the steps show, the ladder runs 0.5, 0.67, 0.8, 1.0, 1.25, 1.5,
 * 1.75, 2.0, 2.5, 3.0 and stops at both ends. The next step climbs from the stored factor rather
 * than from the window's own zoom. Unknown commands succeed and change nothing. A failed set_zoom
 * keeps the factor and writes no receipt, while a receipt that cannot be written is only reported
 * on stderr.
 */
#include "zoom.h"

#include <gtest/gtest.h>

#include "app_state.h"
#include "receipts.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;

// ASSERT_TRUE in a void helper returns only from the helper, so the calling test carries on.
void open_window(FakeApp& fake, const std::string& label) {
  ASSERT_TRUE(fake.app->create_window(
      {.label = label, .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
}

// The factor held in app state that every window shares, not any one window's zoom.
double stored_factor(FakeApp& fake) {
  return fake.app->state<ZoomLevel>().factor;
}

// The zoom value the fake backend last set for that window.
double zoom_of(FakeApp& fake, std::string_view label) {
  return fake.backend->find(label)->zoom;
}

// Repeated zoom-in at 3.0 and zoom-out at 0.5 stay put, zoom-in from 0.5 goes to 0.67, and
// actual-size always gives 1.0. Every step, even one that does not change the factor, calls
// set_zoom once and writes its receipt.
TEST(ApplyZoomCommand, ClimbsTheLadderBothWaysStopsAtItsEndsAndWritesEveryStep) {
  struct Step {
    std::string_view command;
    double factor;
    std::string_view receipt_lines;  // the factor and percent as the receipt shows them
  };
  const Step steps[] = {
      {"zoom-in", 1.25, "\"zoom_factor\": 1.25,\n  \"zoom_percent\": 125\n"},
      {"zoom-in", 1.5, "\"zoom_factor\": 1.50,\n  \"zoom_percent\": 150\n"},
      {"zoom-in", 1.75, "\"zoom_factor\": 1.75,\n  \"zoom_percent\": 175\n"},
      {"zoom-in", 2.0, "\"zoom_factor\": 2.00,\n  \"zoom_percent\": 200\n"},
      {"zoom-in", 2.5, "\"zoom_factor\": 2.50,\n  \"zoom_percent\": 250\n"},
      {"zoom-in", 3.0, "\"zoom_factor\": 3.00,\n  \"zoom_percent\": 300\n"},
      {"zoom-in", 3.0, "\"zoom_factor\": 3.00,\n  \"zoom_percent\": 300\n"},
      {"actual-size", 1.0, "\"zoom_factor\": 1.00,\n  \"zoom_percent\": 100\n"},
      {"zoom-out", 0.8, "\"zoom_factor\": 0.80,\n  \"zoom_percent\": 80\n"},
      {"zoom-out", 0.67, "\"zoom_factor\": 0.67,\n  \"zoom_percent\": 67\n"},
      {"zoom-out", 0.5, "\"zoom_factor\": 0.50,\n  \"zoom_percent\": 50\n"},
      {"zoom-out", 0.5, "\"zoom_factor\": 0.50,\n  \"zoom_percent\": 50\n"},
      {"zoom-in", 0.67, "\"zoom_factor\": 0.67,\n  \"zoom_percent\": 67\n"},
      {"actual-size", 1.0, "\"zoom_factor\": 1.00,\n  \"zoom_percent\": 100\n"},
      {"actual-size", 1.0, "\"zoom_factor\": 1.00,\n  \"zoom_percent\": 100\n"},
  };
  TempDir dir;
  fs::path receipt = dir.path() / "native-window-zoom.json";
  FakeApp fake;
  open_window(fake, "console");
  for (const auto& step : steps) {
    // Remove the receipt so that a repeated step at an end of the ladder proves its own write.
    fs::remove(receipt);
    // Clearing the calls makes the set_zoom count cover this step only.
    fake.backend->clear_calls();
    ASSERT_TRUE(apply_zoom_command(*fake.app, step.command, receipt));
    EXPECT_EQ(stored_factor(fake), step.factor) << step.command;
    EXPECT_EQ(zoom_of(fake, "console"), step.factor) << step.command;
    EXPECT_EQ(std::ranges::count(fake.backend->calls(), "set_zoom console"), 1) << step.command;
    EXPECT_EQ(read_file(receipt), format_zoom_receipt(step.command, step.factor));
    // Also pins the literal text: the command, then the factor with two decimals and the percent
    // as a whole number, as in 0.67 and 67.
    EXPECT_NE(read_file(receipt).find(std::string(step.command) + "\",\n  " +
                                      std::string(step.receipt_lines)),
              std::string::npos)
        << read_file(receipt);
  }
}

// Which window is the working one has its own table of cases; this proves the zoom follows it.
TEST(ApplyZoomCommand, ZoomsTheWorkingWindowOnly) {
  struct Case {
    std::optional<std::string> focused;
    std::optional<std::string> target;  // nothing: no window changes
    std::vector<std::string> windows = {"console", "settings", "help"};
  };
  // A focused help window takes the zoom. With nothing focused, console takes it. With nothing
  // focused and no console window open, no window changes, yet the command still succeeds.
  const Case cases[] = {
      {"help", "help"}, {std::nullopt, "console"}, {std::nullopt, std::nullopt, {"help"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focused.value_or("nothing focused"));
    FakeApp fake;
    for (const auto& label : c.windows) {
      open_window(fake, label);
    }
    fake.backend->set_focused(c.focused);

    ASSERT_TRUE(apply_zoom_command(*fake.app, "zoom-in", std::nullopt));

    for (const auto& label : c.windows) {
      EXPECT_EQ(zoom_of(fake, label), label == c.target ? 1.25 : 1.0) << label;
    }
    // The factor moves only when some window was zoomed.
    EXPECT_EQ(stored_factor(fake), c.target ? 1.25 : 1.0);
  }
}

TEST(ApplyZoomCommand, TheFactorIsSharedAndNewWindowsStartAtTheirOwnDefault) {
  FakeApp fake;
  open_window(fake, "console");
  ASSERT_TRUE(apply_zoom_command(*fake.app, "zoom-in", std::nullopt));
  ASSERT_TRUE(apply_zoom_command(*fake.app, "zoom-in", std::nullopt));
  ASSERT_EQ(zoom_of(fake, "console"), 1.5);

  open_window(fake, "help");  // created focused, at 100 %
  EXPECT_EQ(zoom_of(fake, "help"), 1.0);
  // Climbs from the stored 1.5 to 1.75, not from help's own 1.0, and leaves console at 1.5.
  ASSERT_TRUE(apply_zoom_command(*fake.app, "zoom-in", std::nullopt));

  EXPECT_EQ(zoom_of(fake, "help"), 1.75);
  EXPECT_EQ(zoom_of(fake, "console"), 1.5);
  EXPECT_EQ(stored_factor(fake), 1.75);
}

TEST(ApplyZoomCommand, UnknownCommandsTouchNothing) {
  TempDir dir;
  FakeApp fake;
  open_window(fake, "console");
  fake.backend->clear_calls();
  // Matching is exact, so a different case or a trailing space makes a command unknown, and each
  // unknown command still returns success.
  for (std::string_view command : {"zoom", "Zoom-In", "zoom-in ", "", "refresh-ui"}) {
    EXPECT_TRUE(apply_zoom_command(*fake.app, command, dir.path() / "native-window-zoom.json"));
  }
  EXPECT_TRUE(fake.backend->calls().empty());
  EXPECT_EQ(stored_factor(fake), 1.0);
  EXPECT_FALSE(fs::exists(dir.path() / "native-window-zoom.json"));
}

TEST(ApplyZoomCommand, AFailedZoomKeepsTheFactorAndWritesNoReceipt) {
  TempDir dir;
  FakeApp fake;
  open_window(fake, "console");
  ASSERT_TRUE(apply_zoom_command(*fake.app, "zoom-in", std::nullopt));
  // From here on, set_zoom on console fails with this message.
  fake.backend->fail("set_zoom", "console", "the web view is gone");

  auto zoomed = apply_zoom_command(*fake.app, "zoom-in", dir.path() / "native-window-zoom.json");

  ASSERT_FALSE(zoomed);
  EXPECT_EQ(zoomed.error().message, "the web view is gone");
  // The factor stays at 1.25 from the first step.
  EXPECT_EQ(stored_factor(fake), 1.25);
  EXPECT_FALSE(fs::exists(dir.path() / "native-window-zoom.json"));
}

TEST(ApplyZoomCommand, AReceiptThatCannotBeWrittenIsReportedAndTheZoomStays) {
  TempDir dir;
  fs::path receipt = dir.path() / "missing" / "native-window-zoom.json";
  FakeApp fake;
  open_window(fake, "console");

  ::testing::internal::CaptureStderr();
  auto zoomed = apply_zoom_command(*fake.app, "zoom-out", receipt);
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(zoomed);
  EXPECT_EQ(stored_factor(fake), 0.8);
  EXPECT_EQ(zoom_of(fake, "console"), 0.8);
  // Calling write_zoom_receipt directly with the same arguments gives the exact error message that
  // the stderr line must carry.
  auto expected = write_zoom_receipt(receipt, "zoom-out", 0.8);
  ASSERT_FALSE(expected);
  EXPECT_EQ(err, "Korvane native zoom receipt failed: " + expected.error().message + "\n");
}

}  // namespace
}  // namespace korvane
