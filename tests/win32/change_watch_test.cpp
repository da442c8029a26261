// The readiness wait's early wake on Windows: a directory read for the ready file, and the
// child's process handle.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "text_win32.h"
#include "webshell/atomic_file.h"
#include "webshell/change_watch.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// Far longer than a wake takes: a wait that ends before it was woken, not timed out.
constexpr auto kNeverAlone = 60s;

TEST(ChangeWatch, WakesWhenTheFileIsWrittenOrRenamedIntoPlace) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> write;
  };
  const Case cases[] = {
      {"renamed into place",
       [](const fs::path& file) { ASSERT_TRUE(webshell::replace_file(file, "t")); }},
      {"written in place", [](const fs::path& file) { testing::write_file(file, "t"); }},
      {"named in other case",
       [](const fs::path& file) { testing::write_file(file.parent_path() / "READY.TXT", "t"); }},
  };
  for (const auto& [name, write] : cases) {
    TempDir dir;
    fs::path file = dir.path() / "ready.txt";
    webshell::ChildProcess no_child;
    webshell::ChangeWatch watch(file, no_child);
    std::jthread writer([&] {
      std::this_thread::sleep_for(50ms);
      write(file);
    });
    auto deadline = Clock::now() + kNeverAlone;
    watch.wait_for(kNeverAlone);
    EXPECT_LT(Clock::now(), deadline) << name;
  }
}

TEST(ChangeWatch, WakesWhenTheChildEnds) {
  TempDir dir;
  webshell::Environment env = webshell::current_environment();
  webshell::set_variable(env, "KORVANE_RECORD",
                         webshell::win32::to_utf8((dir.path() / "record.json").wstring()));
  auto child = webshell::spawn({.program = testing::record_child(), .environment = env});
  ASSERT_TRUE(child) << child.error().message;
  // A directory in which nothing changes: only the child's end can wake the wait.
  TempDir quiet;
  webshell::ChangeWatch watch(quiet.path() / "ready.txt", *child);
  auto deadline = Clock::now() + kNeverAlone;
  watch.wait_for(kNeverAlone);
  EXPECT_LT(Clock::now(), deadline);
  // Once ended, at once every time.
  watch.wait_for(kNeverAlone);
  EXPECT_LT(Clock::now(), deadline);
}

TEST(ChangeWatch, SleepsOutTheIntervalWhenNothingCanBeWatched) {
  TempDir dir;
  webshell::ChildProcess no_child;
  webshell::ChangeWatch watch(dir.path() / "missing" / "ready.txt", no_child);
  // Returns after the interval, neither failing nor waiting on what it could not open.
  watch.wait_for(20ms);
}

}  // namespace
}  // namespace korvane
