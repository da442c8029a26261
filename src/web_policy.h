#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/app.h"
#include "webshell/web_policy.h"

namespace korvane {

// The console service the shell started: its origin is the only remote one that the shell's
// windows show and the bridge admits. Empty until the service has proved ready.
struct LiveService {
  std::mutex mutex;
  std::optional<std::string> origin;  // "http://127.0.0.1:<port>"
};

// The shell's answers to what pages ask of the engine:
// - a window shows its own pages only (the service's, or the built-in ones it was opened on);
//   other web addresses go to the desktop's browser, other schemes nowhere; new windows are
//   never opened, one for the service's own address is refused with a line on standard error;
// - downloads from the service's origin ask where to save them; every other one is refused;
// - notifications from the service's origin are allowed, every other permission is denied.
class ShellWebPolicy final : public webshell::WebPolicy {
 public:
  bool allow_navigation(webshell::App& app, const webshell::NavigationRequest& request) override;
  bool allow_download(webshell::App& app, const webshell::DownloadRequest& request) override;
  void download_failed(webshell::App& app,
                       const webshell::DownloadRequest& request,
                       const std::string& message) override;
  bool allow_permission(webshell::App& app, const webshell::PermissionRequest& request) override;
  std::vector<std::string> notification_origins(webshell::App& app) override;
};

// Registers LiveService and lets the bridge admit a loopback page only from the port of the
// service the shell started, and only while that service runs.
void install_web_policy(webshell::App& app);

// Records the service on this port as the live one.
void service_started(webshell::App& app, std::uint16_t port);

// The live service's origin, if a service has started.
std::optional<std::string> live_service_origin(webshell::App& app);

// The origin an address belongs to; a blob: address belongs to the origin that made it.
std::string address_origin(std::string_view url);

// Starts the web engine with its website data in "website-data" and "website-cache" under the
// data root. Page storage of earlier runs is removed before the first page loads: every run
// serves the console on a new port, a new origin that could never read it again. Cookies
// (kept per host, not per port) and the cache stay.
webshell::Result<> start_web_engine(webshell::App& app, const std::filesystem::path& data_root);

}  // namespace korvane
