/*
 * Checks how application_data_root picks the data root, and how the zoom and dimension receipts
 * are written. Without the test-root variable, the root is the backend's data directory plus the
 * bundle identifier. With it set, the value must be absolute, valid text, and end in a lowercase
 * korvane-native-test- component. The directory is then created, made canonical and required to
 * lie beneath the backend's temporary directory, and any operating-system failure is reported as
 * "could not create directory <path>: <reason>". The receipt tests compare exact JSON text built
 * by hand, check that a write replaces the whole file, and check that the dimension receipt
 * follows window events only during a test run.
 */
#include "test_root.h"

#include <climits>

#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;

// Error messages are compared exactly, so these strings must match the library's text byte for
// byte.
constexpr std::string_view kBadName =
    "KORVANE_NATIVE_TEST_ROOT must be an absolute korvane-native-test-* directory";
constexpr std::string_view kOutside =
    "KORVANE_NATIVE_TEST_ROOT must resolve beneath the system temporary directory";

TEST(ApplicationDataRoot, OutsideATestRunIsTheUserDataDirectoryOfTheBundle) {
  EnvGuard unset("KORVANE_NATIVE_TEST_ROOT", std::nullopt);
  FakeApp fake;
  // The expected root is this directory with the bundle identifier appended.
  fake.backend->data_dir = "/home/op/.local/share";
  auto root = application_data_root(*fake.app);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, fs::path("/home/op/.local/share/com.korvane.shell"));
  EXPECT_FALSE(test_root_present());
}

TEST(ApplicationDataRoot, AppliesTheTestRootRule) {
  TempDir temp("korvane-unit-temp-");
  TempDir outside("korvane-unit-outside-");
  fs::create_directories(outside.path() / "elsewhere");
  // The link's name passes the name rule, but its canonical form leads outside the temporary
  // directory, so it is rejected with kOutside.
  fs::create_symlink(outside.path() / "elsewhere", temp.path() / "korvane-native-test-link");

  struct Case {
    std::string value;
    std::string_view error;  // empty: accepted
  };
  const std::string t = temp.path().string();
  // Traced through the cases: an empty value or a relative one fails the name rule. So do a
  // capital K, a name missing "native", a last component of "..", and a byte that is not valid
  // text. The bare prefix with an empty suffix is accepted, and so are a trailing slash and a root
  // nested one directory deeper.
  const Case cases[] = {
      {"", kBadName},
      {"korvane-native-test-1", kBadName},
      {t + "/Korvane-native-test-1", kBadName},
      {t + "/korvane-test-1", kBadName},
      {t + "/korvane-native-test-1/..", kBadName},
      {t + "/korvane-native-test-\xff", kBadName},
      {t + "/korvane-native-test-", ""},
      {t + "/korvane-native-test-run/", ""},
      {t + "/nested/korvane-native-test-deep", ""},
      {outside.path().string() + "/korvane-native-test-x", kOutside},
      {t + "/korvane-native-test-link", kOutside},
  };
  FakeApp fake;
  fake.backend->temp_dir = temp.path();
  // One app serves every case. Each pass's guard lasts only for that pass.
  for (const auto& [value, error] : cases) {
    EnvGuard env("KORVANE_NATIVE_TEST_ROOT", value);
    EXPECT_TRUE(test_root_present());
    auto root = application_data_root(*fake.app);
    if (error.empty()) {
      ASSERT_TRUE(root) << value << ": " << root.error().message;
      // Comparing against fs::canonical shows that the result is already canonical. It also shows
      // the directory exists, since canonical throws on a missing path.
      EXPECT_EQ(*root, fs::canonical(value)) << value;
      EXPECT_TRUE(fs::is_directory(*root));
    } else {
      ASSERT_FALSE(root) << value;
      EXPECT_EQ(root.error().message, error) << value;
    }
  }
  // A rejected root outside the temporary directory has been created all the same.
  EXPECT_TRUE(fs::is_directory(outside.path() / "korvane-native-test-x"));
}

TEST(ApplicationDataRoot, NamesWhatTheSystemRefusesAndRefusesNamesThatAreNoText) {
  TempDir temp("korvane-unit-temp-");
  const std::string t = temp.path().string();
  testing::write_file(temp.path() / "file", "");
  testing::write_file(temp.path() / "korvane-native-test-file", "");
  fs::create_symlink(temp.path() / "missing", temp.path() / "korvane-native-test-dangling");
  std::string too_long = t;
  // Each 200-character component stays short, so only the total length exceeds PATH_MAX. The
  // 300-character last name below fails on its own instead.
  while (too_long.size() <= PATH_MAX) {
    too_long += "/" + std::string(200, 'd');
  }
  too_long += "/korvane-native-test-1";
  // Steps out of the temporary directory and back into its parent, the real system one.
  std::string escaping = t + "/../korvane-native-test-" + temp.path().filename().string();

  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  auto os_error = [](const std::string& path, std::string_view reason) {
    return "could not create directory " + path + ": " + std::string(reason);
  };
  // A ".." before the last component is allowed, because only the last component is held to the
  // name rule. The reasons come from the operating system: a plain file in the path gives "Not a
  // directory", and a dangling link gives "File exists".
  const Case cases[] = {
      {t + "/korvane-native-test-\xc0\xaf", std::string(kBadName)},          // overlong "/"
      {t + "/korvane-native-test-\xed\xa0\x80", std::string(kBadName)},      // a surrogate
      {t + "/korvane-native-test-\xe2\x82", std::string(kBadName)},          // cut short
      {t + "/korvane-native-test-\xf4\x90\x80\x80", std::string(kBadName)},  // past U+10FFFF
      {t + "/korvane-native-test-\u00e9\u65e5", ""},
      {t + "/sub/../korvane-native-test-dots", ""},
      {escaping, std::string(kOutside)},
      {t + "/file/korvane-native-test-1",
       os_error(t + "/file/korvane-native-test-1", "Not a directory")},
      {t + "/korvane-native-test-file",
       os_error(t + "/korvane-native-test-file", "Not a directory")},
      {t + "/korvane-native-test-dangling",
       os_error(t + "/korvane-native-test-dangling", "File exists")},
      {too_long, os_error(too_long, "File name too long")},
      {t + "/korvane-native-test-" + std::string(300, 'x'),
       os_error(t + "/korvane-native-test-" + std::string(300, 'x'), "File name too long")},
  };
  FakeApp fake;
  fake.backend->temp_dir = temp.path();
  for (const auto& [value, error] : cases) {
    EnvGuard env("KORVANE_NATIVE_TEST_ROOT", value);
    auto root = application_data_root(*fake.app);
    if (error.empty()) {
      ASSERT_TRUE(root) << value << ": " << root.error().message;
      EXPECT_EQ(*root, fs::canonical(value)) << value;
    } else {
      ASSERT_FALSE(root) << value;
      EXPECT_EQ(root.error().message, error) << value;
    }
  }
  // lexically_normal removes the "..", giving the real path of the directory the escaping case
  // created in the shared system temporary directory, which TempDir does not clean up.
  fs::remove(fs::path(escaping).lexically_normal());
}

TEST(ApplicationDataRoot, ReturnsTheCanonicalFormOfTheTestRoot) {
  TempDir temp("korvane-unit-temp-");
  fs::create_directories(temp.path() / "real");
  // Going through the link plus "./" must still give the path through "real".
  fs::create_symlink(temp.path() / "real", temp.path() / "alias");
  EnvGuard env("KORVANE_NATIVE_TEST_ROOT",
               (temp.path() / "alias/./korvane-native-test-c").string());
  FakeApp fake;
  fake.backend->temp_dir = temp.path();
  auto root = application_data_root(*fake.app);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, temp.path() / "real/korvane-native-test-c");
}

// Builds the expected JSON by hand, independent of format_zoom_receipt. It pins the two-space
// indent, the key order and the trailing newline.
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
  // The factor is printed with two decimals and the percent is rounded to a whole number: 0.5
  // gives "0.50" and "50", and 0.67 gives "0.67" and "67".
  const Case cases[] = {
      {"zoom-in", 1.25, "1.25", "125"}, {"zoom-out", 0.67, "0.67", "67"},
      {"zoom-out", 0.5, "0.50", "50"},  {"actual-size", 1.0, "1.00", "100"},
      {"zoom-in", 3.0, "3.00", "300"},  {"zoom-in", 2.5, "2.50", "250"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_zoom_receipt(c.command, c.factor), zoom_receipt(c.command, c.text, c.percent));
  }
}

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

TEST(Receipts, DimensionReceiptDividesByTheScaleFactor) {
  // Logical size is physical size divided by the scale, with three decimals. 1800/1.25 gives
  // 1440.000, and 1001/3 gives 333.667 after rounding 333.666….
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
  // The 4096-byte filler is far longer than a receipt, so equality shows the file was truncated.
  testing::write_file(path, std::string(4096, 'x'));
  ASSERT_TRUE(write_zoom_receipt(path, "zoom-in", 1.25));
  EXPECT_EQ(read_file(path), format_zoom_receipt("zoom-in", 1.25));

  // The parent directory is missing, so the write fails and its message carries the operating
  // system's reason.
  auto failed = write_zoom_receipt(dir.path() / "missing/receipt.json", "zoom-in", 1.25);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("No such file or directory"), std::string::npos);
}

TEST(DimensionReceipt, FollowsTheConsoleWindowThroughResizesAndScaleChanges) {
  TempDir temp("korvane-unit-temp-");
  fs::path root = temp.path() / "korvane-native-test-dims";
  EnvGuard env("KORVANE_NATIVE_TEST_ROOT", root.string());
  FakeApp fake;
  fake.backend->temp_dir = temp.path();
  auto window = fake.app->create_window({.label = "console", .inner_size = {1440, 900}});
  ASSERT_TRUE(window);
  // Installing writes a receipt at once from the window's current size, at scale 1.0.
  ASSERT_TRUE(install_dimension_receipt(*fake.app, *window));
  fs::path receipt = root / "native-window-dimensions.json";
  EXPECT_EQ(read_file(receipt), format_dimension_receipt(1440, 900, 1.0));

  using Kind = webshell::WindowEvent::Kind;
  fake.backend->emit("console", {Kind::kResized, {1000, 700}});
  EXPECT_EQ(read_file(receipt), format_dimension_receipt(1000, 700, 1.0));

  webshell::WindowEvent moved{Kind::kMoved};
  moved.position = {40, 40};
  // A move changes no size, so the receipt stays as it was.
  fake.backend->emit("console", moved);
  EXPECT_EQ(read_file(receipt), format_dimension_receipt(1000, 700, 1.0));

  webshell::WindowEvent scaled{Kind::kScaleFactorChanged, {2000, 1400}};
  scaled.scale_factor = 2.0;
  // A scale change rewrites the receipt with both its new size and its new factor.
  fake.backend->emit("console", scaled);
  EXPECT_EQ(read_file(receipt), format_dimension_receipt(2000, 1400, 2.0));

  // A receipt that can no longer be written costs one line on standard error, nothing more.
  fs::remove_all(root);
  ::testing::internal::CaptureStderr();
  fake.backend->emit("console", {Kind::kResized, {900, 650}});
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("Korvane native window receipt failed: could not write "));
  EXPECT_TRUE(printed.ends_with(": No such file or directory\n")) << printed;
}

// Without the test-root variable, installing still succeeds. The backend sees at most the window's
// own creation, so no receipt work reaches it.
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
