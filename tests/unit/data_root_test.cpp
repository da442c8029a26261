/*
 * Tests choose_data_root. With KORVANE_NATIVE_TEST_ROOT unset, it returns the bundle's directory
 * under the backend's user data directory. When the variable is set, the value must be absolute
 * and its last component must start with the case-sensitive prefix "korvane-native-test-" and be
 * text. The value's canonical form must also lie beneath the backend's temporary directory; the
 * directory is then created and its canonical path returned. Failures from creating it name the
 * path and the system's reason. EnvGuard sets or unsets the variable for one case and puts it back
 * afterwards.
 */
#include "data_root.h"

#include <climits>

#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FakeApp;
using testing::TempDir;

// Message for a value whose shape or last name breaks the rule.
constexpr std::string_view kBadName =
    "KORVANE_NATIVE_TEST_ROOT must be an absolute korvane-native-test-* directory";
// Message for a value that is well formed but resolves outside the temporary directory.
constexpr std::string_view kOutside =
    "KORVANE_NATIVE_TEST_ROOT must resolve beneath the system temporary directory";

// With the variable unset, test_root_present is false and the root is data_dir joined with the
// bundle identifier.
TEST(ChooseDataRoot, OutsideATestRunIsTheUserDataDirectoryOfTheBundle) {
  EnvGuard unset("KORVANE_NATIVE_TEST_ROOT", std::nullopt);
  FakeApp fake;
  fake.backend->data_dir = "/home/op/.local/share";
  auto root = choose_data_root(*fake.app);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, fs::path("/home/op/.local/share/com.korvane.shell"));
  EXPECT_FALSE(test_root_present());
}

TEST(ChooseDataRoot, AppliesTheTestRootRule) {
  TempDir temp("korvane-unit-temp-");
  TempDir outside("korvane-unit-outside-");
  fs::create_directories(outside.path() / "elsewhere");
  // A link inside the temporary directory that points outside it: its name passes, but its
  // canonical location fails with kOutside.
  fs::create_symlink(outside.path() / "elsewhere", temp.path() / "korvane-native-test-link");

  struct Case {
    std::string value;
    std::string_view error;  // empty: accepted
  };
  const std::string t = temp.path().string();
  // Empty and relative values are refused by name, as are a wrong-case prefix and a path ending in
  // "..". The bare prefix with nothing after it, a trailing slash, and a nested parent are all
  // accepted.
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
  for (const auto& [value, error] : cases) {
    EnvGuard env("KORVANE_NATIVE_TEST_ROOT", value);
    EXPECT_TRUE(test_root_present());
    auto root = choose_data_root(*fake.app);
    if (error.empty()) {
      ASSERT_TRUE(root) << value << ": " << root.error().message;
      // An accepted root equals the value's canonical form and exists as a directory afterwards.
      EXPECT_EQ(*root, fs::canonical(value)) << value;
      EXPECT_TRUE(fs::is_directory(*root));
    } else {
      ASSERT_FALSE(root) << value;
      EXPECT_EQ(root.error().message, error) << value;
    }
  }
  // The rule is decided before anything is created: a rejected root leaves nothing behind.
  EXPECT_FALSE(fs::exists(outside.path() / "korvane-native-test-x"));
  // The link's target is still empty, so the refused link case created nothing through it.
  EXPECT_TRUE(fs::is_empty(outside.path() / "elsewhere"));
}

TEST(ChooseDataRoot, NamesWhatTheSystemRefusesAndRefusesNamesThatAreNoText) {
  TempDir temp("korvane-unit-temp-");
  const std::string t = temp.path().string();
  testing::write_file(temp.path() / "file", "");
  testing::write_file(temp.path() / "korvane-native-test-file", "");
  fs::create_symlink(temp.path() / "missing", temp.path() / "korvane-native-test-dangling");
  std::string too_long = t;
  // Appends 200-character components until the whole path is longer than PATH_MAX, so creating it
  // fails with "File name too long". The 300-'x' case instead overflows a single component.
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
  // A regular file in the path gives "Not a directory", and a dangling link with a valid name
  // gives "File exists". The "sub/.." value is accepted because it resolves inside the temporary
  // directory. The escaping value resolves into the parent and fails with kOutside.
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
    auto root = choose_data_root(*fake.app);
    if (error.empty()) {
      ASSERT_TRUE(root) << value << ": " << root.error().message;
      EXPECT_EQ(*root, fs::canonical(value)) << value;
    } else {
      ASSERT_FALSE(root) << value;
      EXPECT_EQ(root.error().message, error) << value;
    }
  }
  // The escaping path, once normalized, was never created.
  EXPECT_FALSE(fs::exists(fs::path(escaping).lexically_normal()));
}

// A symlinked parent and a "." component are resolved, so the returned path runs through "real",
// not "alias".
TEST(ChooseDataRoot, ReturnsTheCanonicalFormOfTheTestRoot) {
  TempDir temp("korvane-unit-temp-");
  fs::create_directories(temp.path() / "real");
  fs::create_symlink(temp.path() / "real", temp.path() / "alias");
  EnvGuard env("KORVANE_NATIVE_TEST_ROOT",
               (temp.path() / "alias/./korvane-native-test-c").string());
  FakeApp fake;
  fake.backend->temp_dir = temp.path();
  auto root = choose_data_root(*fake.app);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, temp.path() / "real/korvane-native-test-c");
}

}  // namespace
}  // namespace korvane
