#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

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

}  // namespace

webshell::Result<> start_console(webshell::App& app, std::chrono::milliseconds limit) {
  auto python = locate_resource(app, kPythonRuntime);
  if (!python) {
    return std::unexpected(python.error());
  }
  auto pipeline = locate_resource(app, kPipeline);
  if (!pipeline) {
    return std::unexpected(pipeline.error());
  }
  auto ffmpeg = locate_resource(app, kFfmpeg);
  if (!ffmpeg) {
    return std::unexpected(ffmpeg.error());
  }
  if (auto ffprobe = locate_resource(app, kFfprobe); !ffprobe) {
    return std::unexpected(ffprobe.error());
  }
  auto terminology = locate_resource(app, kTerminology);
  if (!terminology) {
    return std::unexpected(terminology.error());
  }
  if (!ffmpeg->has_parent_path()) {
    webshell::fatal(
        "a located resource is a path inside the resource directory, yet the FFmpeg "
        "executable " +
        ffmpeg->string() + " has no parent directory");
  }
  if (auto checked = check_ffmpeg_directory(*ffmpeg); !checked) {
    return checked;
  }

  auto data_root = app.data_root();
  if (!data_root) {
    return std::unexpected(data_root.error());
  }
  if (auto created = webshell::make_directories(*data_root); !created) {
    return created;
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
    return created;
  }
  fs::path ready_file = runtime / ("service-ready-" + *token + ".txt");

  webshell::LaunchSpec launch =
      console_launch_spec(*python, *pipeline, *ffmpeg, *data_root, *port, ready_file, *token,
                          webshell::current_environment());
  auto child = webshell::spawn(launch);
  if (!child) {
    return webshell::fail(fmt::format(fmt::runtime(kStartFailed), config::kProductName,
                                      python->string(), child.error().message));
  }
  if (auto ready = wait_for_console_service(*child, *port, ready_file, *token, limit); !ready) {
    (void)child->kill();
    (void)child->wait();
    remove_quietly(ready_file);
    return ready;
  }
  remove_quietly(ready_file);
  {
    auto& server = app.state<ServerChild>();
    std::lock_guard lock(server.mutex);
    server.child = std::move(*child);
    server.port = *port;
  }
  // Best effort: a service whose end cannot be watched still serves the console.
  (void)watch_service(app);

  if (auto console = app.window(kConsoleLabel)) {
    // A restart: the operator's window stays, with its zoom, geometry and receipt, and the menu
    // stays installed; only the page moves to the new service.
    return console->navigate(webshell::WindowUrl::external(console_address(*port)));
  }
  auto window = open_console_window(app, *port);
  if (!window) {
    return std::unexpected(window.error());
  }
  if (auto receipt = install_dimension_receipt(app, *window); !receipt) {
    return receipt;
  }
  return install_menu(app, std::move(*terminology));
}

webshell::Result<> setup(webshell::App& app) {
  app.manage<ServerChild>();
  app.manage<ZoomLevel>(1.0);
  install_web_policy(app);
  auto data_root = choose_data_root(app);
  if (!data_root) {
    return report_startup_failure(app, std::move(data_root.error()));
  }
  app.settle_data_root(*std::move(data_root));
  // One shell per data root: a second start brings the first one forward and ends here,
  // before it could start a second service on the same database.
  if (auto exit_status = claim_data_root(app, kReadyLimit)) {
    app.exit(*exit_status);
    return {};
  }
  // Once per run, before any page: the engine keeps its website data under the data root.
  if (auto engine = start_web_engine(app, *app.data_root()); !engine) {
    return report_startup_failure(app, std::move(engine.error()));
  }
  if (auto started = start_console(app); !started) {
    return report_startup_failure(app, std::move(started.error()));
  }
  return {};
}

void restart_console(webshell::App& app) {
  if (running_service_port(app)) {
    return;
  }
  if (auto started = start_console(app); !started) {
    (void)report_startup_failure(app, std::move(started.error()), ProblemPlace::kConsoleWindow);
  }
}

void on_run_event(webshell::App& app, webshell::RunEvent event) {
  if (event == webshell::RunEvent::kExit && app.has_state<ServerChild>()) {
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
  builder.setup(setup);
  builder.web_policy(std::make_unique<ShellWebPolicy>());
  return builder.build(make_context(command_line), std::move(backend));
}

}  // namespace korvane
