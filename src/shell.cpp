#include "shell.h"

#include <cstdio>
#include <cstdlib>

#include "app_state.h"
#include "built_in_pages.h"
#include "commands.h"
#include "console_service.h"
#include "permission_set.h"
#include "recovery.h"
#include "shell_config.h"
#include "single_instance.h"
#include "startup_failure.h"
#include "test_root.h"
#include "webshell/dialog_plugin.h"
#include "webshell/window_state.h"
#include "window_icon.h"

namespace korvane {

webshell::Result<> setup(webshell::App& app) {
  app.manage<ServerChild>();
  app.manage<ZoomLevel>(1.0);
  // One shell per data root: a second start brings the first one forward and ends here,
  // before it could start a second service on the same database.
  if (auto exit_status = claim_data_root(app, kReadyLimit)) {
    app.exit(*exit_status);
    return {};
  }
  if (auto started = start_console(app); !started) {
    return report_startup_failure(app, std::move(started.error()));
  }
  return {};
}

void stop_console_service(webshell::App& app) {
  auto& server = app.state<ServerChild>();
  std::lock_guard lock(server.mutex);
  if (auto child = std::exchange(server.child, std::nullopt)) {
    (void)child->kill();
    (void)child->wait();
  }
}

void on_run_event(webshell::App& app, webshell::RunEvent event) {
  if (event == webshell::RunEvent::kExit && app.has_state<ServerChild>()) {
    stop_console_service(app);
  }
}

webshell::Context make_context() {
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
  };
}

std::unique_ptr<webshell::App> build_shell(std::unique_ptr<webshell::Backend> backend) {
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
  return builder.build(make_context(), std::move(backend));
}

}  // namespace korvane
