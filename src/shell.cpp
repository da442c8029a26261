#include "shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state.h"
#include "built_in_pages.h"
#include "commands.h"
#include "console_window.h"
#include "data_root.h"
#include "menu.h"
#include "permission_set.h"
#include "receipts.h"
#include "recovery.h"
#include "resources.h"
#include "service_watch.h"
#include "shell_config.h"
#include "single_instance.h"
#include "startup_failure.h"
#include "web_policy.h"
#include "webshell/dialog_plugin.h"
#include "webshell/files.h"
#include "webshell/net.h"
#include "webshell/window_state.h"
#include "window_icon.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartFailed = "failed to start {} via {}: {}";

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void set_starting_port(webshell::App& app, std::optional<std::uint16_t> port) {
  auto& server = app.state<ServerChild>();
  std::lock_guard lock(server.mutex);
  server.starting_port = port;
}

// A console start-up between the service's launch and its answer. It owns the child until the
// child is ready and moves into ServerChild.
struct PendingStart {
  webshell::ChildProcess child;
  std::uint16_t port = 0;
  fs::path ready_file;
  std::string token;
  fs::path terminology;
  webshell::PreparedWindow console_view;
  ReadinessWait wait;
  StartDone done;
  // The readiness limit counts from here, however late the wait itself begins.
  std::chrono::steady_clock::time_point launched_at;

  // Nothing of a failed start stays: neither the service, nor its ready file, nor the engine
  // prepared for its window.
  void abandon(webshell::App& app) {
    set_starting_port(app, std::nullopt);
    console_view.reset();
    (void)child.kill();
    (void)child.wait();
    remove_quietly(ready_file);
  }
};

// Managed state: at most one start-up waits at a time. The first start is launched before the
// toolkit starts and waits from set-up on; what stopped it before then waits there as failure.
struct ConsoleStartup {
  std::unique_ptr<PendingStart> pending;
  std::optional<webshell::Error> failure;
  // The web engine cannot run here: nothing was launched, and no page can say so.
  std::optional<webshell::Error> engine_missing;
};

bool console_starting(webshell::App& app) {
  return app.has_state<ConsoleStartup>() && app.state<ConsoleStartup>().pending != nullptr;
}

webshell::Result<> finish_start(webshell::App& app, PendingStart& start, webshell::Result<> ready) {
  if (!ready) {
    start.abandon(app);
    return ready;
  }
  remove_quietly(start.ready_file);
  {
    auto& server = app.state<ServerChild>();
    std::lock_guard lock(server.mutex);
    server.child = std::move(start.child);
    server.port = start.port;
    server.starting_port.reset();
  }
  // The page processes learn the new service's origin before the console asks for its page.
  app.web_policy_changed();
  // Best effort: a service whose end cannot be watched still serves the console.
  (void)watch_service(app);

  if (auto console = app.window(kConsoleLabel)) {
    // A restart: the operator's window stays, with its zoom, geometry and receipt, and the menu
    // stays installed; only the page moves to the new service.
    return console->navigate(webshell::WindowUrl::external(console_address(start.port)));
  }
  auto window = open_console_window(app, start.port);
  if (!window) {
    return std::unexpected(window.error());
  }
  window_opened(app);
  if (auto receipt = install_dimension_receipt(app, *window); !receipt) {
    return receipt;
  }
  return install_menu(app, std::move(start.terminology));
}

// Everything up to the launch; the first error ends it, except that every missing shipped file
// is named at once, so an operator who copies files in from the report needs one start, not one
// per file.
webshell::Result<std::unique_ptr<PendingStart>> launch(webshell::App& app) {
  std::vector<std::string> missing;
  auto locate = [&](const ShippedResource& resource) {
    auto located = locate_resource(app, resource);
    if (!located) {
      missing.push_back(located.error().message);
    }
    return located;
  };
  auto python = locate(kPythonRuntime);
  auto pipeline = locate(kPipeline);
  auto ffmpeg = locate(kFfmpeg);
  (void)locate(kFfprobe);
  auto terminology = locate(kTerminology);
  if (!missing.empty()) {
    return webshell::fail(fmt::format("{}", fmt::join(missing, "; ")));
  }
  if (!ffmpeg->has_parent_path()) {
    webshell::fatal(
        "a located resource is a path inside the resource directory, yet the FFmpeg "
        "executable " +
        ffmpeg->string() + " has no parent directory");
  }
  if (auto checked = check_ffmpeg_directory(*ffmpeg); !checked) {
    return std::unexpected(checked.error());
  }

  auto data_root = app.data_root();
  if (!data_root) {
    return std::unexpected(data_root.error());
  }
  if (auto created = webshell::make_directories(*data_root); !created) {
    return std::unexpected(created.error());
  }
  fs::path database = *data_root / "korvane.db";
  auto port = webshell::pick_loopback_port();
  if (!port) {
    return std::unexpected(port.error());
  }
  auto token = make_ready_token();
  if (!token) {
    return std::unexpected(token.error());
  }
  if (!database.has_parent_path()) {
    webshell::fatal("the database path " + database.string() +
                    " is built inside the data root, yet has no parent directory");
  }
  fs::path runtime = database.parent_path() / "runtime";
  if (auto created = webshell::make_directories(runtime); !created) {
    return std::unexpected(created.error());
  }
  fs::path ready_file = runtime / ("service-ready-" + *token + ".txt");

  // The service gets the environment the shell was started with: the platform layer may since
  // have set switches for the web engine in the shell's own.
  webshell::LaunchPlan service_launch =
      console_launch_plan(*python, *pipeline, *ffmpeg, *data_root, *port, ready_file, *token,
                          app.backend().inherited_environment());
  auto child = webshell::spawn(service_launch);
  if (!child) {
    return webshell::fail(fmt::format(fmt::runtime(kStartFailed), config::kProductName,
                                      python->string(), child.error().message));
  }
  auto start = std::make_unique<PendingStart>();
  start->launched_at = std::chrono::steady_clock::now();
  start->child = std::move(*child);
  start->port = *port;
  start->ready_file = std::move(ready_file);
  start->token = std::move(*token);
  start->terminology = std::move(*terminology);
  return start;
}

// From a launched service on: the web engine's processes start while the service does, so the
// window only has to be shown and navigated once the service answers. A restart has its window
// already.
void await_console(webshell::App& app,
                   std::unique_ptr<PendingStart> launched,
                   StartDone done,
                   std::chrono::milliseconds limit) {
  auto& start = *launched;
  start.done = std::move(done);
  set_starting_port(app, start.port);
  if (!app.window(kConsoleLabel)) {
    start.console_view = app.prepare_window(std::string(kConsoleLabel));
  }
  start.wait = wait_for_console_service(
      app, start.child, start.port, start.ready_file, start.token, limit,
      [&app](webshell::Result<> ready) {
        auto taken = std::move(app.state<ConsoleStartup>().pending);
        auto finished = std::move(taken->done);
        finished(finish_start(app, *taken, std::move(ready)));
      },
      kReadyPollInterval, start.launched_at);
  if (!app.has_state<ConsoleStartup>()) {
    app.manage<ConsoleStartup>();
  }
  app.state<ConsoleStartup>().pending = std::move(launched);
}

}  // namespace

void start_console(webshell::App& app, StartDone done, std::chrono::milliseconds limit) {
  auto launched = launch(app);
  if (!launched) {
    done(std::unexpected(launched.error()));
    return;
  }
  await_console(app, *std::move(launched), std::move(done), limit);
}

void cancel_console_start(webshell::App& app) {
  if (!app.has_state<ConsoleStartup>()) {
    return;
  }
  if (auto pending = std::move(app.state<ConsoleStartup>().pending)) {
    pending->wait = {};
    pending->abandon(app);
  }
}

webshell::Result<> launch_console(webshell::App& app) {
  app.manage<ServerChild>();
  app.manage<ZoomLevel>(1.0);
  install_web_policy(app);
  auto& startup = app.manage<ConsoleStartup>();
  auto data_root = choose_data_root(app);
  if (data_root) {
    app.settle_data_root(*data_root);
  }
  // Checked before anything else can fail or start, as the display is: without the engine
  // nothing can be shown, not even the problem page.
  if (auto engine = app.backend().web_engine_available(); !engine) {
    startup.engine_missing = std::move(engine.error());
    return {};
  }
  if (!data_root) {
    startup.failure = std::move(data_root.error());
    return {};
  }
  // One shell per data root: a second start brings the first one forward and ends here,
  // before it could start a second service on the same database.
  if (auto exit_status = claim_data_root(app, kReadyLimit)) {
    app.exit(*exit_status);
    return {};
  }
  auto launched = launch(app);
  if (!launched) {
    startup.failure = std::move(launched.error());
    return {};
  }
  set_starting_port(app, (*launched)->port);
  startup.pending = *std::move(launched);
  return {};
}

webshell::Result<> setup(webshell::App& app) {
  if (!app.has_state<ConsoleStartup>()) {
    // Assembled without the launch step: launch now.
    (void)launch_console(app);
  }
  auto& startup = app.state<ConsoleStartup>();
  if (auto missing = std::exchange(startup.engine_missing, std::nullopt)) {
    report_missing_web_engine(app, *std::move(missing));
    return {};
  }
  if (auto failure = std::exchange(startup.failure, std::nullopt)) {
    return report_startup_failure(app, *std::move(failure));
  }
  auto launched = std::move(startup.pending);
  if (!launched) {
    return {};  // the run ends: another shell serves this data root
  }
  // Once per run, before any page and before the console's engine is prepared: the engine
  // keeps its website data under the data root.
  if (auto engine = start_web_engine(app, *app.data_root()); !engine) {
    launched->abandon(app);
    return report_startup_failure(app, std::move(engine.error()));
  }
  // The service answers on the event loop; the application waits for it without a window.
  auto completion = app.defer_setup();
  await_console(
      app, std::move(launched),
      [&app, completion](webshell::Result<> started) {
        if (!started) {
          completion.finish(report_startup_failure(app, std::move(started.error())));
          return;
        }
        completion.finish({});
      },
      kReadyLimit);
  return {};
}

void restart_console(webshell::App& app) {
  // A second Restart while the first one still waits for its service changes nothing.
  if (running_service_port(app) || console_starting(app)) {
    return;
  }
  start_console(app, [&app](webshell::Result<> started) {
    if (!started) {
      (void)report_startup_failure(app, std::move(started.error()), ProblemPlace::kConsoleWindow);
    }
  });
}

void on_run_event(webshell::App& app, webshell::RunEvent event) {
  if (event != webshell::RunEvent::kExit) {
    return;
  }
  // Ending while the service still starts (a signal during the wait) leaves nothing behind.
  cancel_console_start(app);
  if (app.has_state<ServerChild>()) {
    stop_console_service(app);
  }
}

std::optional<webshell::CommandLine> read_command_line(std::span<const char* const> arguments) {
  auto line = webshell::parse_command_line(arguments);
  if (!line) {
    std::string usage = fmt::format(fmt::runtime(webshell::kUsage), config::kProgramName);
    std::fprintf(stderr, "%s: %s\n%s\n", std::string(config::kProgramName).c_str(),
                 line.error().message.c_str(), usage.c_str());
    std::fflush(stderr);
    return std::nullopt;
  }
  return *line;
}

webshell::Context make_context(const webshell::CommandLine& command_line) {
  auto permissions = resolve_shell_permissions();
  if (!permissions) {
    std::fprintf(stderr, "%s\n", permissions.error().message.c_str());
    std::exit(101);
  }
  return {
      .identity =
          {
              .name = std::string(config::kProductName),
              .version = std::string(config::kVersion),
              .identifier = std::string(config::kIdentifier),
          },
      .default_window_icon =
          {
              .width = config::kWindowIconSize,
              .height = config::kWindowIconSize,
              .rgba = {config::kWindowIconRgba.begin(), config::kWindowIconRgba.end()},
          },
      .pages = built_in_pages(),
      .content_security_policy = std::string(config::kContentSecurityPolicy),
      .permissions = *std::move(permissions),
      .developer_tools = command_line.developer_tools,
  };
}

std::unique_ptr<webshell::App> build_shell(std::unique_ptr<webshell::Backend> backend,
                                           const webshell::CommandLine& command_line) {
  bool under_test_root = test_root_present();
  webshell::AppBuilder builder;
  builder.plugin(std::make_unique<webshell::DialogPlugin>());
  if (!under_test_root) {
    // Test runs keep the declared window sizes: their receipts prove them.
    builder.plugin(std::make_unique<webshell::WindowStatePlugin>());
  }
  builder.plugin(std::make_unique<RecoveryPlugin>());
  builder.commands(handle_command);
  builder.launch(launch_console);
  builder.setup(setup);
  builder.web_policy(std::make_unique<ShellWebPolicy>());
  return builder.build(make_context(command_line), std::move(backend));
}

}  // namespace korvane
