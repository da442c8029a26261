#include "shell.h"

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app_state.h"
#include "console_service.h"
#include "data_root.h"
#include "test_support.h"
#include "web_policy.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FakeApp;
using testing::read_file;
using testing::start_and_wait;
using testing::TempDir;

using Fixture = testing::BundledApp;

TEST(StartConsole, LaunchesTheServiceAndOpensTheConsoleOnIt) {
  Fixture f;
  EnvGuard record("KORVANE_UNIT_SERVICE_RECORD", (f.temp.path() / "record.json").string());
  ASSERT_TRUE(start_and_wait(f.fake));

  auto* console = f.fake.backend->find("console");
  ASSERT_NE(console, nullptr);
  // The engine was started for it while the service started, and of the wait nothing is left
  // over: the one source is the watch on the service's end.
  EXPECT_TRUE(console->was_prepared);
  EXPECT_TRUE(f.fake.backend->prepared().empty());
  EXPECT_EQ(f.fake.backend->window_labels(), std::vector<std::string>{"console"});
  EXPECT_EQ(f.fake.backend->source_count(), 1u);
  EXPECT_EQ(console->options.title, "Korvane");
  EXPECT_EQ(console->options.inner_size, (webshell::LogicalSize{1440, 900}));
  EXPECT_EQ(console->options.min_inner_size, (webshell::LogicalSize{800, 600}));
  EXPECT_EQ(console->options.url.kind, webshell::WindowUrl::Kind::kExternal);
  EXPECT_TRUE(console->url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(console->url.ends_with("/"));

  auto& server = f.fake.app->state<ServerChild>();
  ASSERT_TRUE(server.child.has_value());
  EXPECT_FALSE(server.child->try_wait().value().has_value());
  EXPECT_TRUE(fs::is_directory(f.root / "runtime"));
  EXPECT_TRUE(fs::is_empty(f.root / "runtime"));  // the ready file is gone
  EXPECT_FALSE(fs::exists(f.root / "config"));
  EXPECT_EQ(read_file(f.root / "native-window-dimensions.json").substr(0, 1), "{");
  EXPECT_NE(read_file(f.temp.path() / "record.json").find("--db"), std::string::npos);

  int pid = server.child->pid();
  stop_console_service(*f.fake.app);
  EXPECT_FALSE(server.child.has_value());
  EXPECT_TRUE(testing::process_gone(pid));
  stop_console_service(*f.fake.app);  // nothing held: nothing to do
}

// A service that fails its handshake in one of several ways is killed and reaped, and leaves
// neither its ready file nor a window behind.
TEST(StartConsole, AFailedHandshakeLeavesNoServiceNoReadyFileAndNoWindow) {
  using namespace std::chrono_literals;
  constexpr std::string_view kNoAnswer =
      "the local Korvane service did not answer within 1500 milliseconds";
  struct Case {
    std::string mode;
    std::string_view error;
  };
  const Case cases[] = {
      {"wrong-token", kNoAnswer},
      {"newline", kNoAnswer},
      {"no-listen", kNoAnswer},
#ifndef _WIN32
      // A named pipe cannot stand in a folder on Windows.
      {"fifo", kNoAnswer},
#endif
      {"announce-exit3", "the local Korvane service exited during startup (exit code: 3)"},
  };
  for (const auto& [mode, error] : cases) {
    Fixture f;
    fs::path record = f.temp.path() / "record.json";
    EnvGuard recorded("KORVANE_UNIT_SERVICE_RECORD", record.string());
    EnvGuard service_mode("KORVANE_UNIT_SERVICE_MODE", mode);

    auto started = start_and_wait(f.fake, 1500ms);

    ASSERT_FALSE(started) << mode;
    EXPECT_EQ(started.error().message, error) << mode;
    std::smatch pid;
    std::string text = read_file(record);
    ASSERT_TRUE(std::regex_search(text, pid, std::regex("\"pid\": ?(\\d+)"))) << mode;
    // Reaped: not even a zombie keeps the pid.
    EXPECT_TRUE(testing::process_gone(std::stoi(pid[1]))) << mode;
    EXPECT_TRUE(fs::is_empty(f.root / "runtime")) << mode;
    EXPECT_FALSE(f.fake.app->state<ServerChild>().child.has_value()) << mode;
    EXPECT_EQ(f.fake.backend->find("console"), nullptr) << mode;
    // What was started for the console window has been dropped again.
    EXPECT_TRUE(f.fake.backend->prepared().empty()) << mode;
    EXPECT_EQ(f.fake.backend->source_count(), 0u) << mode;
  }
}

// The application ending while the service starts (a signal during the wait): the service is
// killed and reaped, its ready file goes, and no window ever appears.
TEST(StartConsole, EndingDuringTheWaitLeavesNothingRunning) {
  Fixture f;
  fs::path record = f.temp.path() / "record.json";
  EnvGuard recorded("KORVANE_UNIT_SERVICE_RECORD", record.string());
  EnvGuard service_mode("KORVANE_UNIT_SERVICE_MODE", "no-listen");
  f.fake.app->state<ServerChild>().port.reset();  // no service runs yet
  bool answered = false;
  start_console(*f.fake.app, [&](webshell::Result<>) { answered = true; });
  // Until the service has put its ready file in place (it writes a temporary file first, which
  // a kill in between would leave behind).
  f.fake.backend->run_until([&] {
    for (const auto& entry : fs::directory_iterator(f.root / "runtime")) {
      if (entry.path().extension() != ".tmp") {
        return true;
      }
    }
    return false;
  });
  std::smatch pid;
  std::string text = read_file(record);
  ASSERT_TRUE(std::regex_search(text, pid, std::regex("\"pid\": ?(\\d+)")));
  // A page process started meanwhile, the console's prepared one, can only be told now that
  // the starting service's notifications are welcome.
  ShellWebPolicy policy;
  auto origins = policy.notification_origins(*f.fake.app);
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_TRUE(origins[0].starts_with("http://127.0.0.1:")) << origins[0];

  on_run_event(*f.fake.app, webshell::RunEvent::kExit);

  EXPECT_TRUE(policy.notification_origins(*f.fake.app).empty());
  EXPECT_FALSE(answered);
  EXPECT_TRUE(testing::process_gone(std::stoi(pid[1])));
  EXPECT_TRUE(fs::is_empty(f.root / "runtime"));
  EXPECT_EQ(f.fake.backend->source_count(), 0u);
  EXPECT_TRUE(f.fake.backend->prepared().empty());
  EXPECT_TRUE(f.fake.backend->window_labels().empty());
}

TEST(Launch, StartsTheServiceBeforeTheEngineAndSetUpOnlyWaitsForIt) {
  TempDir temp("korvane-unit-temp-");
  fs::path root = temp.path() / "korvane-native-test-unit";
  EnvGuard env("KORVANE_NATIVE_TEST_ROOT", root.string());
  testing::make_bundle(temp.path() / "bundle");
  auto owned = std::make_unique<webshell::FakeBackend>();
  auto* backend = owned.get();
  backend->resource_dir = temp.path() / "bundle";
  backend->temp_dir = temp.path();
  auto app = build_shell(std::move(owned));

  ASSERT_TRUE(launch_console(*app));
  EXPECT_TRUE(app->state<ServerChild>().starting_port.has_value());
  EXPECT_FALSE(backend->website_data.has_value());
  EXPECT_TRUE(backend->prepared().empty());
  EXPECT_TRUE(backend->window_labels().empty());
  // The service answers before set-up comes, as it may while the toolkit starts.
  auto ready = [&] {
    for (const auto& entry : fs::directory_iterator(root / "runtime")) {
      if (entry.path().extension() == ".txt") {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 2000 && !ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ready());

  ASSERT_TRUE(setup(*app));
  EXPECT_TRUE(backend->website_data.has_value());
  EXPECT_EQ(backend->prepared().size(), 1u);
  EXPECT_TRUE(backend->window_labels().empty());
  ASSERT_TRUE(backend->run_until([&] { return backend->find("console") != nullptr; }));
  EXPECT_TRUE(backend->find("console")->was_prepared);
  EXPECT_EQ(backend->holds(), 0);
  on_run_event(*app, webshell::RunEvent::kExit);
  EXPECT_FALSE(app->state<ServerChild>().child.has_value());
}

TEST(Setup, ReportsAFailedStartAndKeepsRunning) {
  Fixture f;
  fs::remove(f.temp.path() / "bundle/vendor/ffmpeg-bin/ffprobe.exe");
  std::string error =
      "bundled FFprobe executable file is missing at " +
      (f.temp.path() / "bundle/vendor/ffmpeg-bin/ffprobe.exe").make_preferred().string();

  auto app = build_shell([&] {
    auto backend = std::make_unique<webshell::FakeBackend>();
    backend->resource_dir = f.temp.path() / "bundle";
    backend->temp_dir = f.temp.path();
    return backend;
  }());
  ::testing::internal::CaptureStderr();
  int status = app->run(on_run_event);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Korvane startup failed: " + error + "\n");
  EXPECT_EQ(static_cast<webshell::FakeBackend&>(app->backend()).holds(), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(app->has_state<ServerChild>());
  EXPECT_DOUBLE_EQ(app->state<ZoomLevel>().factor, 1.0);
  EXPECT_EQ(read_file(f.root / "startup-error.txt"), "Korvane startup failed\n\n" + error + "\n");
  // The start-up stopped before the service: no port, no runtime directory.
  EXPECT_FALSE(fs::exists(f.root / "runtime"));
}

TEST(Setup, NamesEveryMissingShippedFileInOneStart) {
  // As a bundle copied without its vendor folders: one report names all that must be added.
  Fixture f;
  fs::path bundle = f.temp.path() / "bundle";
  fs::remove_all(bundle / "vendor");
  std::string error = "bundled Python runtime executable file is missing at " +
                      (bundle / "vendor/python-runtime/python.exe").make_preferred().string() +
                      "; bundled FFmpeg executable file is missing at " +
                      (bundle / "vendor/ffmpeg-bin/ffmpeg.exe").make_preferred().string() +
                      "; bundled FFprobe executable file is missing at " +
                      (bundle / "vendor/ffmpeg-bin/ffprobe.exe").make_preferred().string();

  auto app = build_shell([&] {
    auto backend = std::make_unique<webshell::FakeBackend>();
    backend->resource_dir = bundle;
    backend->temp_dir = f.temp.path();
    return backend;
  }());
  ::testing::internal::CaptureStderr();
  (void)app->run(on_run_event);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Korvane startup failed: " + error + "\n");
  EXPECT_EQ(read_file(f.root / "startup-error.txt"), "Korvane startup failed\n\n" + error + "\n");
  EXPECT_FALSE(fs::exists(f.root / "runtime"));
}

// Without the web engine nothing can be shown, not even the problem page: the report is the
// line, the file and, outside a test run, a message box, and the run fails once it is closed.
TEST(Setup, AMissingWebEngineEndsTheRunBeforeAnythingStarts) {
  constexpr std::string_view kMissing = "the engine's runtime is not installed";
  for (bool test_run : {true, false}) {
    SCOPED_TRACE(test_run ? "test run" : "operator's run");
    Fixture f;
    std::optional<EnvGuard> no_test_root;
    auto owned = std::make_unique<webshell::FakeBackend>();
    auto* backend = owned.get();
    backend->resource_dir = f.temp.path() / "bundle";
    backend->temp_dir = f.temp.path();
    backend->engine_missing = std::string(kMissing);
    fs::path root = f.root;
    if (!test_run) {
      no_test_root.emplace("KORVANE_NATIVE_TEST_ROOT", std::nullopt);
      backend->data_dir = f.temp.path() / "data";
      root = *backend->data_dir / "com.korvane.shell";
      backend->add_timer(std::chrono::milliseconds(10), [backend] {
        ASSERT_EQ(backend->message_dialogs.size(), 1u);
        backend->message_dialogs[0].second.closed();
      });
    }
    auto app = build_shell(std::move(owned));
    ::testing::internal::CaptureStderr();
    int status = app->run(on_run_event);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Korvane startup failed: " + std::string(kMissing) + "\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(root / "startup-error.txt"),
              "Korvane startup failed\n\n" + std::string(kMissing) + "\n");
    EXPECT_FALSE(fs::exists(root / "runtime"));
    EXPECT_FALSE(app->state<ServerChild>().child.has_value());
    EXPECT_TRUE(backend->window_labels().empty());
    EXPECT_FALSE(backend->website_data.has_value());
    if (test_run) {
      EXPECT_TRUE(backend->message_dialogs.empty());
    } else {
      ASSERT_EQ(backend->message_dialogs.size(), 1u);
      const auto& [label, dialog] = backend->message_dialogs[0];
      EXPECT_EQ(label, "");
      EXPECT_EQ(dialog.kind, webshell::MessageDialog::Kind::kError);
      // The dialog also says where the same reason was written, for a support request.
      EXPECT_EQ(dialog.message, "Korvane cannot start: " + std::string(kMissing) +
                                    ".\n\nThe same was written to " +
                                    (root / "startup-error.txt").make_preferred().string() +
                                    " for your support request.");
    }
  }
}

TEST(Setup, HoldsTheLoopWithoutAWindowUntilTheServiceAnswers) {
  Fixture f;
  auto owned = std::make_unique<webshell::FakeBackend>();
  auto* backend = owned.get();
  backend->resource_dir = f.temp.path() / "bundle";
  backend->temp_dir = f.temp.path();
  auto app = build_shell(std::move(owned));
  std::optional<int> holds_at_console;
  int status = app->run([&](webshell::App& running, webshell::RunEvent event) {
    holds_at_console = backend->holds();
    on_run_event(running, event);
  });
  EXPECT_EQ(status, 0);
  // The loop ran for the wait; set-up ended with the console open and let the loop go.
  ASSERT_NE(backend->find("console"), nullptr);
  EXPECT_EQ(holds_at_console, 0);
}

TEST(Setup, SettlesTheTestRootAsTheDataRootThatPagesAreTold) {
  Fixture f;
  // A bundle whose FFmpeg sits in a directory with the search path's separator in its name
  // cannot build the service's PATH: set-up stops before the service, after the data root is
  // settled.
#ifdef _WIN32
  const std::string separator = ";";
#else
  const std::string separator = ":";
#endif
  fs::path colon = f.temp.path() / ("bun" + separator + "dle");
  testing::make_bundle(colon);
  auto app = build_shell([&] {
    auto backend = std::make_unique<webshell::FakeBackend>();
    backend->resource_dir = colon;
    backend->temp_dir = f.temp.path();
    backend->data_dir = f.temp.path() / "user-data";
    return backend;
  }());
  ::testing::internal::CaptureStderr();
  app->run(on_run_event);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane startup failed: the bundled FFmpeg directory " +
                (colon / "vendor/ffmpeg-bin").make_preferred().string() + " contains '" +
                separator + "', which cannot stand in the service's PATH\n");
  EXPECT_FALSE(fs::exists(f.root / "runtime"));

  auto data = app->invoke(webshell::Invocation{.command = "path.resolve-directory",
                                               .arguments = {{"directory", "app-data"}}});
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, fs::canonical(f.root).string());
  EXPECT_FALSE(fs::exists(f.temp.path() / "user-data"));
}

TEST(Setup, AnUnusableTestRootWritesNothing) {
  TempDir temp("korvane-unit-temp-");
  EnvGuard env("KORVANE_NATIVE_TEST_ROOT", "relative/korvane-native-test-1");
  auto backend = std::make_unique<webshell::FakeBackend>();
  testing::make_bundle(temp.path() / "bundle");
  backend->resource_dir = temp.path() / "bundle";
  backend->temp_dir = temp.path();
  auto app = build_shell(std::move(backend));
  ::testing::internal::CaptureStderr();
  app->run(on_run_event);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvane startup failed: KORVANE_NATIVE_TEST_ROOT must be an absolute "
            "korvane-native-test-* directory\n");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(RunEvent, ExitStopsTheServiceAndToleratesAnEmptySlot) {
  FakeApp fake;
  on_run_event(*fake.app, webshell::RunEvent::kExit);  // nothing held

  auto child = webshell::spawn(testing::long_running_child());
  ASSERT_TRUE(child);
  int pid = child->pid();
  fake.app->state<ServerChild>().child = std::move(*child);
  on_run_event(*fake.app, webshell::RunEvent::kExit);
  EXPECT_FALSE(fake.app->state<ServerChild>().child.has_value());
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST(Context, EveryWindowGetsTheApplicationIconUnlessItNamesAnother) {
  auto owned = std::make_unique<webshell::FakeBackend>();
  auto* backend = owned.get();
  auto app = build_shell(std::move(owned));
  const webshell::Icon& icon = app->context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_TRUE(icon.valid());

  webshell::Icon own{.width = 1, .height = 1, .rgba = {1, 2, 3, 4}};
  ASSERT_TRUE(app->create_window({.label = "plain"}));
  ASSERT_TRUE(app->create_window({.label = "own", .icon = own}));

  EXPECT_EQ(backend->find("plain")->options.icon, icon);
  EXPECT_EQ(backend->find("own")->options.icon, own);
}

}  // namespace
}  // namespace korvane
