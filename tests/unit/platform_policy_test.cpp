// The decisions the layer makes once for both backends: each backend only translates them into
// its engine's or toolkit's terms (and its own tests walk the same tables through it).

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "policy_cases.h"
#include "test_files.h"
#include "webshell/download_files.h"
#include "webshell/image.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(PlatformPolicy, ScriptDialogsAnswerAlikeAndALeavePageGuardNeverHoldsThePage) {
  for (const auto& [name, kind, answer] : testing::kScriptDialogCases) {
    EXPECT_EQ(webshell::answer_for(kind), answer) << name;
  }
}

TEST(PlatformPolicy, PermissionNamesAreThePageApisAndNothingElse) {
  for (const auto& [name, kind] : testing::kPermissionNameCases) {
    EXPECT_EQ(webshell::permission_kind_named(name), kind) << "\"" << name << "\"";
  }
}

TEST(PlatformPolicy, AnImageIsJudgedFromItsHeaderBeforeDecoding) {
  for (const auto& c : testing::kImageHeaderCases) {
    auto admitted = webshell::admit_image_header(
        std::string(c.source), {.width = c.width, .height = c.height, .frames = c.frames});
    EXPECT_EQ(admitted ? std::string() : admitted.error().message, c.refusal) << c.name;
  }
}

TEST(PlatformPolicy, ImageFilesAreNamedInTheirSentences) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.png", "x");
  fs::create_directory(dir.path() / "folder");
  EXPECT_TRUE(webshell::check_image_file(dir.path() / "a.png"));
  EXPECT_EQ(webshell::check_image_file(dir.path() / "none.png").error().message,
            "there is no file " + (dir.path() / "none.png").string());
  EXPECT_EQ(webshell::check_image_file(dir.path() / "folder").error().message,
            (dir.path() / "folder").string() + " is not a file");
  EXPECT_EQ(webshell::image_unreadable("a.png").message,
            "a.png is not an image the shell can read");
  EXPECT_EQ(webshell::image_decode_failed("", "truncated").message,
            "the image could not be decoded: truncated");
}

TEST(PlatformPolicy, AWindowIsFittedIntoItsWorkArea) {
  for (const auto& c : testing::kWorkAreaCases) {
    auto fit = webshell::fit_to_work_area(c.frame, c.border, c.minimum, c.work);
    EXPECT_EQ(fit.frame, c.fit.frame) << c.name;
    EXPECT_EQ(fit.inner, c.fit.inner) << c.name;
    EXPECT_EQ(fit.minimum, c.fit.minimum) << c.name;
  }
}

TEST(PlatformPolicy, ADownloadsTemporaryNameFitsBesideAnyNameTheUserMaySave) {
  for (const auto& c : testing::kDownloadNameCases) {
    fs::path folder = fs::path("downloads");
    fs::path target = folder / fs::path(std::u8string(c.target.begin(), c.target.end()));
    fs::path temporary = webshell::download_temporary_path(target, c.unique, c.engine_suffix);
    EXPECT_EQ(temporary.parent_path(), folder) << c.name;
    auto name = temporary.filename().u8string();
    EXPECT_EQ(std::string(name.begin(), name.end()), c.temporary) << c.name;
    EXPECT_LE(name.size() + c.engine_suffix, webshell::kMaxFileNameBytes) << c.name;
  }
}

TEST(PlatformPolicy, UnfinishedDownloadsLeaveNothingBehind) {
  testing::TempDir dir;
  webshell::UnfinishedDownloads unfinished(".wkdownload");
  fs::path settled = dir.path() / ".done.txt.aaaaaa.part";
  fs::path cut = dir.path() / ".cut.txt.bbbbbb.part";
  for (const auto& path : {settled, cut}) {
    testing::write_file(path, "");
    unfinished.add(path);
  }
  // What the engine was writing when the shell ended.
  testing::write_file(dir.path() / ".cut.txt.bbbbbb.part.wkdownload", "half");
  unfinished.settle(settled);
  unfinished.remove_all();
  EXPECT_TRUE(unfinished.empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{".done.txt.aaaaaa.part"});
}

}  // namespace
}  // namespace korvane
