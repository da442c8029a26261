/*
 * Decides what follows when a window's page process ends, a Reload or Restart action arrives, a
 * window is destroyed, or the web engine fails. RecoveryPlugin receives each window event and
 * passes page events to PageRecovery. PageRecovery keeps, per window label, the time of the last
 * end and the address to come back to; destroying the window erases that entry.
 */
#include "recovery.h"

#include <utility>

#include "app_state.h"
#include "console_service.h"
#include "console_window.h"
#include "report.h"
#include "service_watch.h"
#include "shell.h"
#include "shell_config.h"
#include "startup_failure.h"
#include "webshell/assets.h"

namespace korvane {

namespace {

constexpr std::string_view kReloading = "{} page of the {} window stopped ({}); reloading it\n";
constexpr std::string_view kStoppedAgain =
    "{} page of the {} window stopped again within {} seconds ({}); not reloading it\n";

// Only built-in pages and the running service's own pages are loaded again: once a service has
// ended, its port may belong to any other program.
bool may_load(webshell::App& app, std::string_view address) {
  if (webshell::window_url_of(address).kind == webshell::WindowUrl::Kind::kBuiltIn) {
    return true;
  }
  // A service page is admitted only while a service runs, and only when its address starts with
  // that service's console address.
  auto port = running_service_port(app);
  return port && address.starts_with(console_address(*port));
}

}  // namespace

void PageRecovery::page_process_ended(webshell::App& app,
                                      const std::string& label,
                                      std::string_view reason) {
  auto window = app.window(label);
  if (!window) {
    return;
  }
  auto now = clock_();
  std::string address = window->url().value_or("");
  auto previous = windows_.find(label);
  // This is read before the time is overwritten below, and the time is updated on every end. Ends
  // at 0 s and 20 s therefore show the stopped page, while a further end at 60 s reloads.
  bool again = previous != windows_.end() && now - previous->second.at < kPageRestartWindow;
  Ended& ended = windows_[label];
  ended.at = now;
  // The stopped page is a stand-in: the page to come back to is the one it replaced.
  if (!webshell::shows_built_in_page(address, kPageStoppedPath)) {
    ended.address = address;
  }

  if (again) {
    report(kStoppedAgain, label, kPageRestartWindow.count(), reason);
    (void)window->navigate(webshell::WindowUrl::built_in(
        webshell::built_in_path(kPageStoppedPath, {{"reason", std::string(reason)}})));
    return;
  }
  report(kReloading, label, reason);
  // The saved address is reloaded, not the current one, so a stopped page that itself ends gives
  // way to the page before it.
  if (may_load(app, ended.address)) {
    (void)window->navigate(webshell::window_url_of(ended.address));
  }
}

void PageRecovery::reload_requested(webshell::App& app, const std::string& label) {
  auto window = app.window(label);
  auto ended = windows_.find(label);
  // Acts only when an end was recorded for this window and the window still shows the stopped
  // page.
  if (!window || ended == windows_.end() || !may_load(app, ended->second.address) ||
      !webshell::shows_built_in_page(window->url().value_or(""), kPageStoppedPath)) {
    return;
  }
  (void)window->navigate(webshell::window_url_of(ended->second.address));
}

void RecoveryPlugin::on_window_event(webshell::App& app,
                                     const std::string& label,
                                     const webshell::WindowEvent& event) {
  using Kind = webshell::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::kPageProcessEnded:
      pages_.page_process_ended(app, label, event.detail);
      return;
    case Kind::kActionRequested:
      if (event.detail == kReloadAction) {
        pages_.reload_requested(app, label);
      } else if (event.detail == kRestartAction && label == kConsoleLabel) {
        restart_console(app);
      }
      return;
    case Kind::kDestroyed:
      pages_.forget(label);
      return;
    case Kind::kEngineFailed:
      // exchange returns the previous flag, so only the first engine failure of the run cancels
      // the start, stops the service and reports.
      if (!std::exchange(engine_failed_, true)) {
        cancel_console_start(app);
        // The service is stopped only when ServerChild state has been managed.
        if (app.has_state<ServerChild>()) {
          stop_console_service(app);
        }
        report_missing_web_engine(app, webshell::Error{event.detail});
      }
      return;
    default:
      return;
  }
}

}  // namespace korvane
