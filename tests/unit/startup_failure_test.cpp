/*
 * Checks what happens when startup fails: any running service child is stopped and reaped, a
 * one-line message goes to standard error, startup-error.txt is written under the settled data
 * root, and a built-in problem window opens. TestRoot points the test-root variable at a directory
 * that does not exist yet, settle settles the data root the way set-up does, and report captures
 * standard error around report_startup_failure. The expected report file lies under the root that
 * settle chose, so settle runs before each report. The last tests read the compressed built-in
 * page and check that it names the file the way the current platform stores it.
 */
#include "startup_failure.h"

#include <gtest/gtest.h>

#include "app_state.h"
#include "built_in_pages.h"
#include "data_root.h"
#include "shell.h"
#include "test_support.h"
#include "webshell/assets.h"
#include "webshell/paths.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;

// kReport is the file form, with a heading, a blank line, the message and a newline. kStderr puts
// the heading and the message on one line.
const webshell::Error kError{"the local Korvane service exited during startup (exit code: 3)"};
const std::string kReport =
    "Korvane startup failed\n\nthe local Korvane service exited during startup (exit code: 3)\n";
const std::string kStderr =
    "Korvane startup failed: the local Korvane service exited during startup (exit code: 3)\n";

// A test root that does not exist yet, as before a first run.
struct TestRoot {
  TestRoot() : root(temp.path() / "korvane-native-test-report") {}
  TempDir temp{"korvane-unit-temp-"};
  fs::path root;
  // Members are built in declaration order, so temp exists before root reads its path, and root
  // exists before env reads its string. Moving env above root would read an unbuilt path.
  EnvGuard env{"KORVANE_NATIVE_TEST_ROOT", root.string()};
};

// As set-up does before the console start: the data root is settled when it can be chosen.
void settle(FakeApp& fake) {
  // When no root can be chosen, the app stays unsettled. The test for an unwritable or unknown
  // root relies on the report still working then.
  if (auto root = choose_data_root(*fake.app)) {
    fake.app->settle_data_root(*root);
  }
}

// The captured text is read before the result is returned, so capture ends whether or not the
// report succeeded.
webshell::Result<> report(FakeApp& fake, std::string* stderr_text) {
  ::testing::internal::CaptureStderr();
  auto reported = report_startup_failure(*fake.app, kError);
  *stderr_text = ::testing::internal::GetCapturedStderr();
  return reported;
}

TEST(ReportStartupFailure, StopsTheServiceWritesTheErrorAndOpensTheProblemWindow) {
  TestRoot t;
  FakeApp fake;
  fake.backend->temp_dir = t.temp.path();
  settle(fake);
  // A real long-running process is used so the test can check that the report ends it and reaps
  // it, not only that it drops the handle.
  auto child = webshell::spawn(testing::long_running_child());
  ASSERT_TRUE(child);
  int pid = child->pid();
  fake.app->state<ServerChild>().child = std::move(*child);

  std::string err;
  ASSERT_TRUE(report(fake, &err));

  EXPECT_FALSE(fake.app->state<ServerChild>().child.has_value());
  EXPECT_TRUE(testing::process_gone(pid));  // ended and reaped
  EXPECT_EQ(err, kStderr);
  EXPECT_EQ(read_file(t.root / "startup-error.txt"), kReport);

  auto* window = fake.backend->find("startup-error");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->options.url.kind, webshell::WindowUrl::Kind::kBuiltIn);
  EXPECT_EQ(window->options.url.value, "/startup-error.html");
  EXPECT_EQ(window->options.title, "Korvane — startup problem");
  EXPECT_EQ(window->options.inner_size, (webshell::LogicalSize{760, 560}));
  EXPECT_EQ(window->options.min_inner_size, (webshell::LogicalSize{680, 500}));
  EXPECT_EQ(window->options.minimize, webshell::WindowButton::kShown);
  EXPECT_EQ(window->options.maximize, webshell::WindowButton::kShown);
  // calls() records every backend operation, so exactly one create shows that the report opens no
  // other window.
  EXPECT_EQ(fake.backend->calls(), std::vector<std::string>{"create startup-error"});
}

TEST(ReportStartupFailure, ASecondFailedStartReplacesTheFirstReport) {
  TestRoot t;
  // The old text is longer than either new report. Equality below shows the file is truncated and
  // replaced, not written over in place.
  testing::write_file(t.root / "startup-error.txt", "an older, much longer report\n\n\n\n\n\n");
  for (const auto& message : {"first failure", "second"}) {
    // A fresh app on each pass sharing one root acts like two separate runs.
    FakeApp fake;
    fake.backend->temp_dir = t.temp.path();
    settle(fake);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(report_startup_failure(*fake.app, {message}));
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(read_file(t.root / "startup-error.txt"), "Korvane startup failed\n\nsecond\n");
}

TEST(ReportStartupFailure, AnUnwritableOrUnknownDataRootStillOpensTheWindow) {
  TempDir temp("korvane-unit-temp-");
  testing::write_file(temp.path() / "a-file", "");
  struct Case {
    const char* name;
    std::optional<std::string> test_root;
    std::optional<fs::path> data_dir;
  };
  // The cases are a relative test root, which fails the name rule; no per-user data directory at
  // all; and a data root that would have to sit beneath a plain file.
  const Case cases[] = {
      {"test root fails validation", "relative/korvane-native-test-x", std::nullopt},
      {"no per-user data directory", std::nullopt, std::nullopt},
      // The data root would be a directory beneath a plain file.
      {"data root cannot be created", std::nullopt, temp.path() / "a-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // std::nullopt unsets the variable, so the per-user data directory decides the root.
    EnvGuard env("KORVANE_NATIVE_TEST_ROOT", c.test_root);
    FakeApp fake;
    fake.backend->temp_dir = temp.path();
    fake.backend->data_dir = c.data_dir;
    settle(fake);

    std::string err;
    EXPECT_TRUE(report(fake, &err));
    EXPECT_EQ(err, kStderr);
    EXPECT_NE(fake.backend->find("startup-error"), nullptr);
  }
  // The rejected relative root must never have been created relative to the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(ReportStartupFailure, AWindowThatCannotBeBuiltIsTheResultAfterTheReportIsWritten) {
  TestRoot t;
  FakeApp fake;
  fake.backend->temp_dir = t.temp.path();
  settle(fake);
  // Only window creation fails, so the file and the standard-error line are still expected. The
  // failure's message becomes the result.
  fake.backend->fail("create", "startup-error", "the display went away");

  std::string err;
  auto reported = report(fake, &err);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message, "the display went away");
  EXPECT_EQ(err, kStderr);
  EXPECT_EQ(read_file(t.root / "startup-error.txt"), kReport);
}

// Runs the whole shell. The relative test root fails validation during set-up, which reports the
// startup failure. The failed window then ends the run with status 1 and a second standard-error
// line, leaving no windows.
TEST(ReportStartupFailure, AFailedWindowEndsTheApplicationThroughItsSetUp) {
  TempDir temp("korvane-unit-temp-");
  EnvGuard env("KORVANE_NATIVE_TEST_ROOT", "relative/korvane-native-test-1");
  auto backend = std::make_unique<webshell::FakeBackend>();
  // The raw pointer is kept because build_shell takes ownership of the backend, and the test must
  // inspect it after the run.
  auto* fake = backend.get();
  testing::make_bundle(temp.path() / "bundle");
  backend->resource_dir = temp.path() / "bundle";
  backend->temp_dir = temp.path();
  backend->fail("create", "startup-error", "the display went away");
  auto app = build_shell(std::move(backend));

  ::testing::internal::CaptureStderr();
  int status = app->run(on_run_event);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane startup failed: KORVANE_NATIVE_TEST_ROOT must be an absolute "
            "korvane-native-test-* directory\n"
            "Failed to setup app: the display went away\n");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(fake->window_labels().empty());
}

#ifndef _WIN32
// The page cannot hold the real path (it is built in and never carries outside text), so it names
// the file the way this platform's data directory places it, and gives advice that fits here.
TEST(StartupProblemPage, PointsAtTheDiagnosticWhereThisPlatformKeepsIt) {
  // The table outlives the page found in it.
  const auto pages = built_in_pages();
  const webshell::BuiltInPage* page = webshell::find_built_in_page(pages, "/startup-error.html");
  ASSERT_NE(page, nullptr);
  // value() throws if decompression fails, which fails the test outright.
  std::string text = webshell::decompress_brotli(page->compressed).value();
  // With HOME fixed and XDG_DATA_HOME unset, user_data_directory gives its default under the home
  // directory. The page is expected to show that path relative to ~/.
  EnvGuard home("HOME", "/home/op");
  EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
  fs::path data = webshell::paths::user_data_directory().value();
  std::string shown =
      "~/" + data.lexically_relative("/home/op").string() + "/com.korvane.shell/startup-error.txt";
  EXPECT_NE(text.find("<code>" + shown + "</code>"), std::string::npos) << shown;
  EXPECT_NE(text.find("<code>$XDG_DATA_HOME</code>"), std::string::npos);
  // The page must not carry the wording used for the other platforms.
  EXPECT_EQ(text.find("Library/Application Support"), std::string::npos);
  EXPECT_EQ(text.find("disk image"), std::string::npos);
  EXPECT_EQ(text.find("%APPDATA%"), std::string::npos);
}
#else
// On Windows the file is in the roaming application-data folder, which %APPDATA% names in
// File Explorer, and there is no package to reinstall.
TEST(StartupProblemPage, PointsAtTheDiagnosticWhereThisPlatformKeepsIt) {
  const auto pages = built_in_pages();
  const webshell::BuiltInPage* page = webshell::find_built_in_page(pages, "/startup-error.html");
  ASSERT_NE(page, nullptr);
  std::string text = webshell::decompress_brotli(page->compressed).value();
  EXPECT_NE(text.find("<code>%APPDATA%\\com.korvane.shell\\startup-error.txt</code>"),
            std::string::npos);
  EXPECT_NE(text.find("reinstall Korvane."), std::string::npos);
  // None of these strings may appear in the Windows page.
  for (std::string_view elsewhere : {"~/", "XDG_DATA_HOME", "package", "<!--@"}) {
    EXPECT_EQ(text.find(elsewhere), std::string::npos) << elsewhere;
  }
}
#endif

}  // namespace
}  // namespace korvane
