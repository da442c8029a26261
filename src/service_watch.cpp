#include "service_watch.h"

#include "app_state.h"
#include "console_window.h"
#include "report.h"
#include "webshell/assets.h"
#include "webshell/watches.h"

namespace korvane {

namespace {

constexpr std::string_view kStoppedLine = "{} service stopped unexpectedly: {}\n";

// Takes the ended service out of ServerChild, reaping it. Nothing when the watched child is no
// longer the held one (the shell stopped it itself) or has not ended after all.
std::optional<webshell::ExitStatus> take_if_ended(webshell::App& app, int watched) {
  auto& server = app.state<ServerChild>();
  std::lock_guard lock(server.mutex);
  if (!server.child || server.child->pid() != watched) {
    return std::nullopt;
  }
  auto ended = server.child->try_wait();
  if (!ended || !*ended) {
    return std::nullopt;
  }
  server.child.reset();
  server.port.reset();
  return **ended;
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
  return webshell::watch_child_exit(app.backend(), *server.child, [&app, pid] {
    auto& server = app.state<ServerChild>();
    {
      std::lock_guard held(server.mutex);
      if (!server.child || server.child->pid() != pid) {
        return false;  // stopped by the shell itself, or already replaced by a restart
      }
    }
    auto status = take_if_ended(app, pid);
    if (!status) {
      return true;
    }
    service_ended(app, status->describe());
    return false;
  });
}

void service_ended(webshell::App& app, std::string_view reason) {
  report(kStoppedLine, reason);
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
