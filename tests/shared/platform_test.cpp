// The platform layer's cases that hold alike on every platform; built into the Linux unit tests
// and into the Windows tests that run under Wine.
#include <gtest/gtest.h>

#include "platform_cases.h"
#include "test_support.h"
#include "webshell/atomic_file.h"
#include "webshell/file_probe.h"
#include "webshell/files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ExitStatus, DescribesTheExitCode) {
  for (const auto& [name, code, text] : testing::kExitStatusCases) {
    webshell::ExitStatus status{webshell::ExitStatus::Kind::kExited, code};
    EXPECT_EQ(status.describe(), text) << name;
  }
}

TEST(SetVariable, ReplacesAndAppends) {
  for (const auto& [name, before, set, after] : testing::kSetVariableCases) {
    webshell::Environment env = before;
    webshell::set_variable(env, std::string(set.first), std::string(set.second));
    EXPECT_EQ(env, after) << name;
  }
}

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
