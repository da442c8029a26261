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

// Each row of the shared dialog table pairs a dialog kind with the answer the layer gives for it;
// the row's name is streamed so that a failing row can be identified.
TEST(PlatformPolicy, ScriptDialogsAnswerAlikeAndALeavePageGuardNeverHoldsThePage) {
  for (const auto& [name, kind, answer] : testing::kScriptDialogCases) {
    EXPECT_EQ(webshell::answer_for(kind), answer) << name;
  }
}

// A prompt counts for the origin its frame's word was heard from, once, and for nobody when
// the token is malformed, unheard, or heard twice.
TEST(PlatformPolicy, APromptIsKnownOnlyByAWordHeardOnceThroughItsFramesOwnWay) {
  const std::string console = "http://127.0.0.1:8000";
  // Tokens are built from kTokenLength copies of one character, so only length and character
  // decide whether split accepts them; 'a' and 'b' give two distinct well-formed tokens.
  const std::string token(webshell::PromptWords::kTokenLength, 'a');
  const std::string other(webshell::PromptWords::kTokenLength, 'b');

  // split takes the first kTokenLength characters as the token and the rest as the message, so a
  // string that is only a token splits into an empty message.
  auto split = webshell::PromptWords::split(token + "Name the reel?");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->token, token);
  EXPECT_EQ(split->message, "Name the reel?");
  EXPECT_EQ(webshell::PromptWords::split(token)->message, "");
  // Refused are plain text with no token, a string one character short, and two strings long
  // enough whose leading character, 'A' or 'g', is not accepted in a token.
  for (std::string message : {std::string("Name the reel?"), token.substr(1),
                              "A" + token.substr(1) + "x", "g" + token.substr(1) + "x"}) {
    EXPECT_FALSE(webshell::PromptWords::split(message).has_value()) << message;
  }

  webshell::PromptWords words;
  // heard records the origin a token arrived from; known only reports that the token is held,
  // while take returns the origin and uses the entry up.
  words.heard(token, console);
  EXPECT_TRUE(words.known(token));
  EXPECT_FALSE(words.known(other));
  EXPECT_EQ(words.take(other), std::nullopt);
  EXPECT_EQ(words.take(token), console);
  // Used up: the same token again, even from the console, counts for nobody.
  EXPECT_EQ(words.take(token), std::nullopt);
  // Hearing a used token again does not bring it back, so a token counts at most once for the life
  // of this PromptWords.
  words.heard(token, console);
  EXPECT_EQ(words.take(token), std::nullopt);

  // A token another frame says too is nobody's, whichever came first.
  words.heard(other, "https://a.example");
  words.heard(other, console);
  EXPECT_EQ(words.take(other), std::nullopt);

  // Only a token is kept, and only the newest words.
  words.heard("not a token", console);
  EXPECT_FALSE(words.known("not a token"));
  // The 'c' token is heard first and then kKept fillers follow it; each filler is 1000 + i padded
  // with 'd' to kTokenLength (i = 0 gives "1000dd…"), so every filler is distinct and well formed
  // and the oldest entry falls out.
  const std::string first(webshell::PromptWords::kTokenLength, 'c');
  words.heard(first, console);
  for (std::size_t i = 0; i < webshell::PromptWords::kKept; ++i) {
    std::string filler = std::to_string(1000 + i);
    words.heard(filler + std::string(webshell::PromptWords::kTokenLength - filler.size(), 'd'),
                console);
  }
  EXPECT_FALSE(words.known(first));
  EXPECT_EQ(words.take(first), std::nullopt);
}

// Each row maps a name to the permission kind it resolves to; quoting the name in the failure
// message makes an empty or space-padded name visible.
TEST(PlatformPolicy, PermissionNamesAreThePageApisAndNothingElse) {
  for (const auto& [name, kind] : testing::kPermissionNameCases) {
    EXPECT_EQ(webshell::permission_kind_named(name), kind) << "\"" << name << "\"";
  }
}

// admit_image_header judges a source from width, height and frame count alone; success is compared
// as an empty refusal, so a row that should pass carries "" as its refusal.
TEST(PlatformPolicy, AnImageIsJudgedFromItsHeaderBeforeDecoding) {
  for (const auto& c : testing::kImageHeaderCases) {
    auto admitted = webshell::admit_image_header(
        std::string(c.source), {.width = c.width, .height = c.height, .frames = c.frames});
    EXPECT_EQ(admitted ? std::string() : admitted.error().message, c.refusal) << c.name;
  }
}

// check_image_file tells a missing path from one that exists but is a directory, and both messages
// carry the full path; with an empty name, image_decode_failed leaves the name out of its
// sentence.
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

// The fit's frame, inner area and minimum are compared one by one, so a failure shows which of the
// three differs.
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
    // The target name is built from its UTF-8 bytes so that a multibyte name reaches
    // download_temporary_path intact.
    fs::path target = folder / fs::path(std::u8string(c.target.begin(), c.target.end()));
    fs::path temporary = webshell::download_temporary_path(target, c.unique, c.engine_suffix);
    EXPECT_EQ(temporary.parent_path(), folder) << c.name;
    auto name = temporary.filename().u8string();
    EXPECT_EQ(std::string(name.begin(), name.end()), c.temporary) << c.name;
    // name.size() counts UTF-8 code units, that is bytes, so the temporary name plus the suffix
    // the engine adds must stay within the file-name byte limit.
    EXPECT_LE(name.size() + c.engine_suffix, webshell::kMaxFileNameBytes) << c.name;
  }
}

TEST(PlatformPolicy, UnfinishedDownloadsLeaveNothingBehind) {
  testing::TempDir dir;
  // The constructor takes the engine's suffix, and remove_all deletes each unsettled path together
  // with that path plus the suffix, as the cut download's ".part.wkdownload" sibling shows.
  webshell::UnfinishedDownloads unfinished(".wkdownload");
  fs::path settled = dir.path() / ".done.txt.aaaaaa.part";
  fs::path cut = dir.path() / ".cut.txt.bbbbbb.part";
  for (const auto& path : {settled, cut}) {
    testing::write_file(path, "");
    unfinished.add(path);
  }
  // What the engine was writing when the shell ended.
  testing::write_file(dir.path() / ".cut.txt.bbbbbb.part.wkdownload", "half");
  // settle takes a path out of the set, so remove_all leaves that finished file on disk and it is
  // the only entry left in the folder.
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
