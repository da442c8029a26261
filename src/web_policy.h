#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/app.h"
#include "webshell/line_limiter.h"
#include "webshell/web_policy.h"

namespace korvane {

// The shell's answers to what pages ask of the engine:
// - a window shows its own pages only (the service's, or the built-in ones it was opened on);
//   other web addresses go to the desktop's browser, other schemes nowhere; new windows are
//   never opened, one for the service's own address is refused with a line on standard error;
// - a line that a page's refused request causes is written for the first few of each window in
//   ten seconds; the rest are counted in one line when the ten seconds are over;
// - an address goes to the browser only when a click or key press asked for it, not twice in a
//   row within seconds, and a few at most in a short time; a dropped one is said on standard
//   error;
// - downloads from the service's origin ask where to save them; every other one is refused;
// - notifications from the service's origin are allowed, every other permission is denied;
// - a prompt() is shown only for a frame of the running service's origin;
// - a window's own page is never loaded from another origin: such a load is stopped before
//   anything is sent.
class ShellWebPolicy final : public webshell::WebPolicy {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ShellWebPolicy(Clock clock = std::chrono::steady_clock::now);
  ~ShellWebPolicy() override;
  ShellWebPolicy(const ShellWebPolicy&) = delete;
  ShellWebPolicy& operator=(const ShellWebPolicy&) = delete;

  bool allow_navigation(webshell::App& app, const webshell::NavigationRequest& request) override;
  bool allow_download(webshell::App& app, const webshell::DownloadRequest& request) override;
  void download_failed(webshell::App& app,
                       const webshell::DownloadRequest& request,
                       const std::string& message) override;
  bool allow_permission(webshell::App& app, const webshell::PermissionRequest& request) override;
  std::vector<std::string> notification_origins(webshell::App& app) override;
  bool allow_prompt(webshell::App& app, const webshell::PromptRequest& request) override;
  // The built-in pages' origin and the running service's.
  std::optional<std::vector<std::string>> shown_origins(webshell::App& app) override;

 private:
  // Starts the desktop's browser on a web address, unless the hand-off is dropped.
  void hand_to_browser(webshell::App& app, const webshell::NavigationRequest& request);
  // Says a refusal on standard error, within the window's share of lines; the lines held back
  // are counted and said in one line when the window's interval ends.
  void refused(webshell::App& app,
               const std::string& label,
               std::string_view line,
               std::string_view first,
               std::string_view second = {});
  void report_more_refused(const std::string& label, std::size_t count) const;

  Clock clock_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> handed_;
  webshell::LineLimiter refusal_lines_;
  std::map<std::string, webshell::EventSource, std::less<>> summaries_;  // by window label
};

// Lets the bridge admit a loopback page only from the port of the service the shell started,
// and only while that service runs.
void install_web_policy(webshell::App& app);

// The origin of the service the shell started, while it runs: the only remote origin that the
// shell's windows show and the bridge admits.
std::optional<std::string> live_service_origin(webshell::App& app);

// The origin an address belongs to; a blob: address belongs to the origin that made it.
std::string address_origin(std::string_view url);

// Starts the web engine with its website data in "website-data" and "website-cache" under the
// data root. Page storage of earlier runs is removed before the first page loads: every run
// serves the console on a new port, a new origin that could never read it again. Cookies
// (kept per host, not per port) and the cache stay.
webshell::Result<> start_web_engine(webshell::App& app, const std::filesystem::path& data_root);

}  // namespace korvane
