// The platform layer's cases that hold alike on every platform; built into the Linux unit tests
// and into the Windows tests that run under Wine.
#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform_cases.h"
#include "test_support.h"
#include "webshell/atomic_file.h"
#include "webshell/file_probe.h"
#include "webshell/files.h"
#include "webshell/process.h"
#include "webshell/random.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The table's code goes in as an int, so the access-violation row arrives as a negative number;
// describe must still print the unsigned hex text the table holds.
TEST(ExitStatus, DescribesTheExitCode) {
  for (const auto& [name, code, text] : testing::kExitStatusCases) {
    webshell::ExitStatus status{webshell::ExitStatus::Kind::kExited, code};
    EXPECT_EQ(status.describe(), text) << name;
  }
}

// The whole Environment is compared, so order counts: a replaced name must leave its old place and
// go last, as the row that moves A after B shows.
TEST(SetVariable, ReplacesAndAppends) {
  for (const auto& [name, before, set, after] : testing::kSetVariableCases) {
    webshell::Environment env = before;
    webshell::set_variable(env, std::string(set.first), std::string(set.second));
    EXPECT_EQ(env, after) << name;
  }
}

// The table is chosen by the same #ifdef as the platform, so on Windows the comparison must ignore
// case, including ä against Ä, while elsewhere Path and PATH differ.
TEST(Variables, NamesAreComparedAndSearchPathsSplitAsTheSystemDoes) {
  for (const auto& [a, b, same] : testing::kVariableNameCases) {
    EXPECT_EQ(webshell::same_variable_name(a, b), same) << a << " / " << b;
  }
  EXPECT_EQ(webshell::path_list_separator(), testing::kPathListSeparator);
}

// Sets or unsets a variable of this process the system's own way (wide on Windows).
void set_native_variable(const char* name, const char8_t* value) {
#ifdef _WIN32
  // Converts the UTF-8 text to UTF-16 through a path for the wide Windows call; a null value is
  // passed as a null pointer, which removes the variable.
  auto wide = [](std::u8string_view text) { return fs::path(text).wstring(); };
  SetEnvironmentVariableW(wide(reinterpret_cast<const char8_t*>(name)).c_str(),
                          value != nullptr ? wide(value).c_str() : nullptr);
#else
  // Overwrite is 1 so each step replaces the value the previous step set.
  if (value != nullptr) {
    setenv(name, reinterpret_cast<const char*>(value), 1);
  } else {
    unsetenv(name);
  }
#endif
}

// One variable is taken through a non-ASCII value, an empty value, unset and a 5000-byte value;
// the empty and unset steps must read as "" and nullopt respectively.
TEST(Variables, AreReadAsUtf8AndTellUnsetFromEmpty) {
  constexpr const char* kName = "KORVANE_SHARED_TEST_VARIABLE";
  // Beyond any single-byte code page: the ANSI reading would turn these into question marks.
  const std::u8string text = u8"Grüße ✓ 日本 🎞";
  set_native_variable(kName, text.c_str());
  EXPECT_EQ(webshell::environment_variable(kName),
            std::string(reinterpret_cast<const char*>(text.c_str())));
  set_native_variable(kName, u8"");
  EXPECT_EQ(webshell::environment_variable(kName), "");
  set_native_variable(kName, nullptr);
  EXPECT_EQ(webshell::environment_variable(kName), std::nullopt);
  // Longer than a first guess at the buffer.
  const std::u8string long_text(5000, u8'v');
  set_native_variable(kName, long_text.c_str());
  EXPECT_EQ(webshell::environment_variable(kName), std::string(5000, 'v'));
  // Unset at the end so the variable does not reach later tests in the same process.
  set_native_variable(kName, nullptr);
}

// Two 64-byte fills must differ, and an empty span must still report success.
TEST(Random, FillsEveryByteAfresh) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  ASSERT_TRUE(webshell::fill_random(first));
  ASSERT_TRUE(webshell::fill_random(second));
  EXPECT_NE(first, second);
  // 64 zero bytes from a working source: one chance in 2^512.
  EXPECT_NE(first, decltype(first){});
  EXPECT_TRUE(webshell::fill_random(std::span<std::uint8_t>()));
}

// Each row gets a fresh TempDir. An empty target makes the path the temp directory itself, which
// already exists and must still succeed. For "f/sub" the regular file f blocks creation, and the
// message must name the full path before the system's reason.
TEST(MakeDirectories, CreatesParentsOrNamesTheDirectoryAndTheReason) {
  for (const auto& [name, file, target, reason] : testing::kMakeDirectoriesCases) {
    TempDir temp;
    if (!file.empty()) {
      testing::write_file(temp.path() / file, "x");
    }
    fs::path path = temp.path() / target;
    auto made = webshell::make_directories(path);
    if (reason.empty()) {
      EXPECT_TRUE(made) << name << ": " << made.error().message;
      EXPECT_TRUE(fs::is_directory(path)) << name;
    } else {
      ASSERT_FALSE(made) << name;
      EXPECT_EQ(made.error().message,
                "could not create directory " + path.string() + ": " + std::string(reason))
          << name;
    }
  }
}

// Afterwards the directory must hold exactly one entry on success and none on failure, so no side
// file may be left behind either way.
TEST(ReplaceFile, ReplacesWholeOrNamesTheFileAndTheReason) {
  for (const auto& [name, old_content, target, reason] : testing::kReplaceFileCases) {
    TempDir temp;
    fs::path path = temp.path() / target;
    if (old_content) {
      testing::write_file(path, std::string(*old_content));
    }
    auto replaced = webshell::replace_file(path, "new");
    if (reason.empty()) {
      ASSERT_TRUE(replaced) << name << ": " << replaced.error().message;
      EXPECT_EQ(testing::read_file(path), "new") << name;
    } else {
      ASSERT_FALSE(replaced) << name;
      EXPECT_EQ(replaced.error().message,
                "could not write " + path.string() + ": " + std::string(reason))
          << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()),
              reason.empty() ? 1 : 0)
        << name;
  }
}

// For the directory row nothing is written and a directory stands at the path; the probe must
// answer false there. Only the exact bytes of kProbedToken hold, not a prefix or a trailing
// newline.
TEST(FileHoldsExactly, MatchesOnlyTheWholeContent) {
  for (const auto& [name, content, directory, holds] : testing::kFileProbeCases) {
    TempDir temp;
    fs::path path = temp.path() / "ready.txt";
    if (content) {
      testing::write_file(path, std::string(*content));
    }
    if (directory) {
      fs::create_directory(path);
    }
    EXPECT_EQ(webshell::file_holds_exactly(path, testing::kProbedToken), holds) << name;
  }
}

}  // namespace
}  // namespace korvane
