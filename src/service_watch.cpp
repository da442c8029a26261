#include "service_watch.h"

#include "app_state.h"
#include "console_window.h"
#include "report.h"
#include "webshell/assets.h"
#include "webshell/watches.h"

namespace korvane {

namespace {

constexpr std::string_view kStoppedLine = "{} service stopped unexpectedly: {}\n";

// Takes the ended service out of ServerChild; the watch has reaped it. False when the watched
// child is no longer the held one.
bool take_ended(webshell::App& app, int watched) {
  auto& server = app.state<ServerChild>();
  std::lock_guard lock(server.mutex);
  if (!server.child || server.child->pid() != watched) {
    return false;
  }
  server.child.reset();
  server.port.reset();
  return true;
}

}  // namespace

std::optional<std::uint16_t> running_service_port(webshell::App& app) {
  auto& server = app.state<ServerChild>();
  std::lock_guard lock(server.mutex);
  return server.port;
}

webshell::Result<> watch_service(webshell::App& app) {
  auto& server = app.state<ServerChild>();
  std::lock_guard lock(server.mutex);
  if (!server.child) {
    return {};
  }
  int pid = server.child->pid();
  // A service the shell stops itself is let go first, which ends the watch silently.
  auto watch = webshell::watch_child_exit(app.backend(), *server.child,
                                          [&app, pid](webshell::ExitStatus status) {
                                            if (take_ended(app, pid)) {
                                              service_ended(app, status.describe());
                                            }
                                          });
  if (!watch) {
    return std::unexpected(watch.error());
  }
  server.exit_watch = *std::move(watch);
  return {};
}

void service_ended(webshell::App& app, std::string_view reason) {
  report(kStoppedLine, reason);
  // The page processes stop admitting the dead port before anything else happens: another
  // program may listen there next, and a page's own load must not reach it.
  app.web_policy_changed();
  // Their pages belong to the service that is gone.
  for (std::string_view label : {kSettingsLabel, kHelpLabel}) {
    if (auto window = app.window(label)) {
      (void)window->destroy();
    }
  }
  if (auto console = app.window(kConsoleLabel)) {
    (void)console->navigate(webshell::WindowUrl::built_in(
        webshell::built_in_path(kServiceStoppedPath, {{"reason", std::string(reason)}})));
  }
}

}  // namespace korvane
