/*
 * Checks the functions that format and write the zoom and window-dimension JSON receipts. The
 * expected text is rebuilt by hand, field by field, so spacing, field order and decimal places are
 * pinned exactly. Writing is checked to replace the receipt in one step, not to overwrite it in
 * place, and a failed write must report the system's error text. The installed dimension receipt
 * is then followed through resize, move and scale events from a fake backend, and it must write
 * nothing when KORVANE_NATIVE_TEST_ROOT is unset.
 */
#include "receipts.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;

// Builds the exact expected zoom receipt; factor and percent arrive as text already formatted, so
// each case states the precise digits it expects.
std::string zoom_receipt(std::string_view command,
                         std::string_view factor,
                         std::string_view percent) {
  return "{\n  \"schema\": 1,\n  \"evidence_boundary\": \"test-root-only native content-zoom "
         "command result; proves the packaged shell applied the requested factor, not visual "
         "reflow, assistive-technology output, or human comprehension\",\n  \"command\": \"" +
         std::string(command) + "\",\n  \"zoom_factor\": " + std::string(factor) +
         ",\n  \"zoom_percent\": " + std::string(percent) + "\n}\n";
}

TEST(Receipts, ZoomReceiptWritesFixedDecimalsAndRoundedPercent) {
  struct Case {
    std::string_view command;
    double factor;
    std::string_view text;
    std::string_view percent;
  };
  // The factor is printed with two decimals and the percent as a rounded whole number: 0.5 gives
  // "0.50" and "50", and 2.5 gives "2.50" and "250".
  const Case cases[] = {
      {"zoom-in", 1.25, "1.25", "125"}, {"zoom-out", 0.67, "0.67", "67"},
      {"zoom-out", 0.5, "0.50", "50"},  {"actual-size", 1.0, "1.00", "100"},
      {"zoom-in", 3.0, "3.00", "300"},  {"zoom-in", 2.5, "2.50", "250"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_zoom_receipt(c.command, c.factor), zoom_receipt(c.command, c.text, c.percent));
  }
}

// The declared minimum logical size is fixed at 800 by 600 in this expected text, whatever size
// was observed.
std::string dimension_receipt(std::string_view physical,
                              std::string_view logical,
                              std::string_view scale) {
  return "{\n  \"schema\": 1,\n  \"evidence_boundary\": \"test-root-only native window "
         "dimensions; not a visual, zoom, assistive-technology, or human-comprehension "
         "receipt\",\n  \"declared_minimum_logical\": [800.0, 600.0],\n  \"observed_physical\": "
         "[" +
         std::string(physical) + "],\n  \"observed_logical\": [" + std::string(logical) +
         "],\n  \"scale_factor\": " + std::string(scale) + "\n}\n";
}

// Logical size is the physical size divided by the scale factor, printed with three decimals: 1800
// / 1.25 gives 1440.000, 1001 / 3 = 333.666… rounds to 333.667, and 3 / 3 gives 1.000.
TEST(Receipts, DimensionReceiptDividesByTheScaleFactor) {
  EXPECT_EQ(format_dimension_receipt(1440, 900, 1.0),
            dimension_receipt("1440, 900", "1440.000, 900.000", "1.000"));
  EXPECT_EQ(format_dimension_receipt(1800, 1125, 1.25),
            dimension_receipt("1800, 1125", "1440.000, 900.000", "1.250"));
  EXPECT_EQ(format_dimension_receipt(1001, 3, 3.0),
            dimension_receipt("1001, 3", "333.667, 1.000", "3.000"));
}

TEST(Receipts, AWriteReplacesTheWholeFile) {
  TempDir dir;
  fs::path path = dir.path() / "native-window-zoom.json";
  testing::write_file(path, std::string(4096, 'x'));
  // A reader that opened the old receipt keeps reading it whole: the new one takes its place
  // in one step instead of being written into it.
  fs::create_hard_link(path, dir.path() / "held-by-a-reader");
  ASSERT_TRUE(write_zoom_receipt(path, "zoom-in", 1.25));
  EXPECT_EQ(read_file(path), format_zoom_receipt("zoom-in", 1.25));
  EXPECT_EQ(read_file(dir.path() / "held-by-a-reader"), std::string(4096, 'x'));
  ASSERT_TRUE(write_dimension_receipt(path, 1440, 900, 1.0));
  EXPECT_EQ(read_file(path), format_dimension_receipt(1440, 900, 1.0));
  // Exactly two entries remain, the receipt and the link, so neither write leaves a temporary file
  // behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A parent directory that does not exist makes the write fail, and the error message carries the
  // system's text for it.
  auto failed = write_zoom_receipt(dir.path() / "missing/receipt.json", "zoom-in", 1.25);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("No such file or directory"), std::string::npos);
}

TEST(DimensionReceipt, FollowsTheConsoleWindowThroughResizesAndScaleChanges) {
  TempDir temp("korvane-unit-temp-");
  fs::path root = temp.path() / "korvane-native-test-dims";
  EnvGuard env("KORVANE_NATIVE_TEST_ROOT", root.string());
  FakeApp fake;
  fs::create_directories(root);
  // The receipt is enabled by the test root in the environment; install writes the first receipt
  // at once, before any window event arrives.
  fake.app->settle_data_root(root);
  auto window = fake.app->create_window({.label = "console", .inner_size = {1440, 900}});
  ASSERT_TRUE(window);
  ASSERT_TRUE(install_dimension_receipt(*fake.app, *window));
  fs::path receipt = root / "native-window-dimensions.json";
  EXPECT_EQ(read_file(receipt), format_dimension_receipt(1440, 900, 1.0));

  using Kind = webshell::WindowEvent::Kind;
  // A resize rewrites the receipt with the new size, while the move that follows leaves it as it
  // was.
  fake.backend->emit("console", {Kind::kResized, {1000, 700}});
  EXPECT_EQ(read_file(receipt), format_dimension_receipt(1000, 700, 1.0));

  webshell::WindowEvent moved{Kind::kMoved};
  moved.position = {40, 40};
  fake.backend->emit("console", moved);
  EXPECT_EQ(read_file(receipt), format_dimension_receipt(1000, 700, 1.0));

  // The scale event brings its own physical size; at a factor of 2.0, 2000 by 1400 is the same
  // 1000 by 700 logical size as before.
  webshell::WindowEvent scaled{Kind::kScaleFactorChanged, {2000, 1400}};
  scaled.scale_factor = 2.0;
  fake.backend->emit("console", scaled);
  EXPECT_EQ(read_file(receipt), format_dimension_receipt(2000, 1400, 2.0));

  // A receipt that can no longer be written costs one line on standard error, nothing more.
  fs::remove_all(root);
  ::testing::internal::CaptureStderr();
  fake.backend->emit("console", {Kind::kResized, {900, 650}});
  std::string printed = ::testing::internal::GetCapturedStderr();
  // The failed write shows up only on standard error, with this prefix and the system's error
  // text, and the test carries on after it.
  EXPECT_TRUE(printed.starts_with("Korvane native window receipt failed: could not write "));
  EXPECT_TRUE(printed.ends_with(": No such file or directory\n")) << printed;
}

// With the variable unset, install still succeeds but makes no backend call beyond creating the
// window.
TEST(DimensionReceipt, WritesNothingOutsideATestRun) {
  EnvGuard unset("KORVANE_NATIVE_TEST_ROOT", std::nullopt);
  FakeApp fake;
  auto window = fake.app->create_window({.label = "console"});
  ASSERT_TRUE(window);
  EXPECT_TRUE(install_dimension_receipt(*fake.app, *window));
  EXPECT_TRUE(fake.backend->calls().empty() ||
              fake.backend->calls() == std::vector<std::string>{"create console"});
}

}  // namespace
}  // namespace korvane
