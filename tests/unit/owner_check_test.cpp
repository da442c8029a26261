/*
 * Runs webshell::check_only_owner_can_change on real files and folders made in a temporary
 * directory: with modes set by chmod, through a symbolic link, on a missing path and, when run as
 * root, on a file given to another user. An accepted path yields a value, and a refused one yields
 * an error whose message is the path followed by a fixed phrase, which each case compares in full.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_files.h"
#include "webshell/posix.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What the loader asks of the module, the page extension and the folders holding them.
TEST(OwnerCheck, RefusesWhatAnotherUserCouldChange) {
  TempDir temp;
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    const char* refusal;  // the phrase after the path; empty when accepted
  };
  // Any group or other write bit is refused: 0775 and 0646 differ in which class may write, and
  // 02775 and 01777 show that the setgid and sticky bits do not excuse a writable folder. The
  // message prints the mode in octal without its leading zero, e.g. 2775.
  const Case cases[] = {
      {"library", false, 0755, ""},
      {"read-only library", false, 0444, ""},
      {"private folder", true, 0700, ""},
      {"shared folder", true, 0755, ""},
      {"group-writable library", false, 0775,
       " is writable by users other than its owner (mode 0775)"},
      {"world-writable library", false, 0646,
       " is writable by users other than its owner (mode 0646)"},
      {"group-writable folder", true, 02775,
       " is writable by users other than its owner (mode 2775)"},
      {"world-writable sticky folder", true, 01777,
       " is writable by users other than its owner (mode 1777)"},
  };
  for (const auto& c : cases) {
    fs::path path = temp.path() / c.name;
    if (c.folder) {
      fs::create_directory(path);
    } else {
      testing::write_file(path, "code");
    }
    // chmod sets the exact mode, whatever the umask did to the file when it was made.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0) << c.name;
    auto checked = webshell::check_only_owner_can_change(path);
    // An empty refusal phrase marks a case that must be accepted.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, path.string() + c.refusal) << c.name;
    }
  }
}

TEST(OwnerCheck, FollowsLinksToWhatWillBeOpened) {
  TempDir temp;
  fs::path target = temp.path() / "module.so";
  testing::write_file(target, "code");
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  fs::create_symlink(target, temp.path() / "link.so");
  // The check follows the link to the 0666 target and refuses, rather than judging the link
  // itself.
  EXPECT_FALSE(webshell::check_only_owner_can_change(temp.path() / "link.so"));
  auto missing = webshell::check_only_owner_can_change(temp.path() / "missing.so");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            (temp.path() / "missing.so").string() + " cannot be read (No such file or directory)");
}

// Only root can give a file away, so only a run as root can make one that another user owns.
TEST(OwnerCheck, RefusesAnotherUsersFile) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  TempDir temp;
  fs::path theirs = temp.path() / "theirs.so";
  testing::write_file(theirs, "code");
  // Any user id other than this one would do; the message names the owner by its number.
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  auto checked = webshell::check_only_owner_can_change(theirs);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            theirs.string() + " belongs to user 65534, neither this user nor root");
  // Giving the file back to this user makes the same check pass, so the refusal came from the
  // owner alone.
  ASSERT_EQ(chown(theirs.c_str(), geteuid(), getegid()), 0);
  EXPECT_TRUE(webshell::check_only_owner_can_change(theirs));
}

}  // namespace
}  // namespace korvane
