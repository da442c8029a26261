/*
 * Decides what the engine lets pages do: where a window may go, which downloads, permissions and
 * prompts pass, and which origins a window may show. A target counts as the window's own when its
 * origin matches the window's home origin and is either the built-in origin or the live service's.
 * Other web addresses go through hand_to_browser, which limits hand-offs with a time-ordered
 * deque. Every refusal line goes through refused(), which asks a per-window LineLimiter whether to
 * write it and otherwise schedules one summary line for the end of the interval. Time comes from
 * the clock given at construction.
 */
#include "web_policy.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app_state.h"
#include "console_window.h"
#include "menu.h"
#include "service_watch.h"
#include "shell_config.h"
#include "webshell/assets.h"
#include "webshell/bridge.h"
#include "webshell/process.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

using Kind = webshell::NavigationRequest::Kind;

// Each line is filled by report with the product name, then the address or message and, for
// kBrowserFailed, the error text; kMoreRefused is filled by report_more_refused instead.
constexpr std::string_view kNewWindowRefused = "{} did not open a new window for {}\n";
constexpr std::string_view kNotWebAddress = "{} did not open {}: not a web address\n";
constexpr std::string_view kFileAddress =
    "{} did not open {}: pages may not reach the files of this computer\n";
constexpr std::string_view kBuiltInAddress =
    "{} did not open {}: pages may not reach the shell's own pages\n";
constexpr std::string_view kMoreRefused =
    "{} refused {} more requests of window {} within {} s, without a line for each\n";
constexpr std::string_view kBrowserFailed = "{} could not hand {} to the browser: {}\n";
constexpr std::string_view kNoGesture =
    "{} did not hand {} to the browser: no click or key press asked for it\n";
constexpr std::string_view kAgain = "{} did not hand {} to the browser again so soon\n";
constexpr std::string_view kFlood =
    "{} did not hand {} to the browser: too many addresses in a short time\n";

// A page may hand a few addresses to the browser in a burst, and the same one once a while.
constexpr std::size_t kHandOffBurst = 3;
// Entries older than this are pruned before each check. So one address is refused for ten seconds
// after it was handed off, and at most three go out in any ten seconds. Example: hand-offs at 0, 2
// and 4 s; a fourth at 5 s is a flood; at 10 s the first entry expires and another fits.
constexpr auto kHandOffWindow = std::chrono::seconds(10);
constexpr std::string_view kDownloadRefused = "{} refused a download from {}\n";
constexpr std::string_view kDownloadFailed = "{} download failed: {}\n";

// The lines a page's refused requests cause: a few per window in an interval, then one count.
constexpr std::size_t kRefusalLines = 5;
constexpr auto kRefusalInterval = std::chrono::seconds(10);

// The format is picked at run time, hence fmt::runtime. A line with fewer placeholders leaves the
// unused arguments out.
void report(std::string_view line, std::string_view first, std::string_view second = {}) {
  fmt::print(stderr, fmt::runtime(line), config::kProductName, first, second);
  std::fflush(stderr);
}

// The address's scheme in lower case; empty for none.
std::string scheme_of(std::string_view url) {
  auto scheme_end = url.find(':');
  if (scheme_end == std::string_view::npos) {
    return {};
  }
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) {
    // Only ASCII A to Z are lowered, byte by byte, so the result does not depend on the locale.
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

bool is_web_address(std::string_view url) {
  std::string scheme = scheme_of(url);
  // A web address needs both an http or https scheme and an origin that origin_of can name, rather
  // than "null".
  return (scheme == "http" || scheme == "https") && webshell::origin_of(url) != "null";
}

// Why an address that is not a web address goes nowhere.
std::string_view not_opened_because(std::string_view url) {
  std::string scheme = scheme_of(url);
  if (scheme == "file") {
    return kFileAddress;
  }
  if (scheme == webshell::kBuiltInScheme) {
    return kBuiltInAddress;
  }
  return kNotWebAddress;
}

bool is_live(webshell::App& app, std::string_view origin) {
  // Whenever no service is running, live is empty and nothing matches.
  auto live = live_service_origin(app);
  return live && origin == *live;
}

// Whether the service the shell started still runs. Its origin alone is not enough: once it
// has ended, another program may listen on its port.
bool service_running(webshell::App& app) {
  // No ServerChild state or no child process means nothing is running.
  if (!app.has_state<ServerChild>()) {
    return false;
  }
  auto& server = app.state<ServerChild>();
  std::lock_guard lock(server.mutex);
  if (!server.child) {
    return false;
  }
  // True only when the check succeeds and reports that the child has not ended. A failed check
  // counts as not running.
  auto ended = server.child->try_wait();
  return ended && !*ended;
}

}  // namespace

std::string address_origin(std::string_view url) {
  if (url.starts_with("blob:")) {
    url.remove_prefix(5);
  }
  return webshell::origin_of(url);
}

bool ShellWebPolicy::allow_navigation(webshell::App& app,
                                      const webshell::NavigationRequest& request) {
  std::string target = address_origin(request.url);
  std::string home = address_origin(request.home_url);
  // A match with the home origin alone is not enough. If the window's home was the service on one
  // port and the service now runs on another, the target equals home but is not live, so it is not
  // own.
  bool own = target != "null" && target == home &&
             (target == webshell::kBuiltInOrigin || is_live(app, target));
  if (own) {
    if (request.kind == Kind::kNewWindow) {
      refused(app, request.window_label, kNewWindowRefused, request.url);
      return false;
    }
    return true;
  }
  // The window's own service has ended: its address is nobody's to open now.
  if (request.kind == Kind::kShown || (target != "null" && target == home)) {
    return false;
  }
  if (!is_web_address(request.url)) {
    refused(app, request.window_label, not_opened_because(request.url), request.url);
    return false;
  }
  // The window itself never follows a foreign address, even when the browser gets it.
  hand_to_browser(app, request);
  return false;
}

// Each window label may write five refusal lines per ten seconds.
ShellWebPolicy::ShellWebPolicy(Clock clock)
    : clock_(std::move(clock)), refusal_lines_(kRefusalLines, kRefusalInterval) {}

ShellWebPolicy::~ShellWebPolicy() {
  // The counts whose interval had not ended when the shell did.
  for (const auto& [label, count] : refusal_lines_.take_all_held()) {
    report_more_refused(label, count);
  }
}

void ShellWebPolicy::report_more_refused(const std::string& label, std::size_t count) const {
  // The interval is printed in whole seconds, so ten seconds prints "10".
  fmt::print(stderr, fmt::runtime(kMoreRefused), config::kProductName, count, label,
             std::chrono::duration_cast<std::chrono::seconds>(refusal_lines_.interval()).count());
  std::fflush(stderr);
}

void ShellWebPolicy::refused(webshell::App& app,
                             const std::string& label,
                             std::string_view line,
                             std::string_view first,
                             std::string_view second) {
  auto now = clock_();
  auto turn = refusal_lines_.admit(label, now);
  if (turn.write) {
    report(line, first, second);
    return;
  }
  if (turn.summary_due) {
    // Rounding the delay up makes the timer fire at or after the due time, never before it. A due
    // time 2.0004 ms away becomes 3 ms.
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(*turn.summary_due - now);
    // The timer's source is kept in summaries_ under the label; a later due time for the same
    // label replaces it. The callback erases its own entry before taking the held count. A count
    // of zero writes nothing.
    summaries_[label] = app.after(delay, [this, label] {
      summaries_.erase(label);
      if (std::size_t count = refusal_lines_.take_held(label); count != 0) {
        report_more_refused(label, count);
      }
    });
  }
}

void ShellWebPolicy::hand_to_browser(webshell::App& app,
                                     const webshell::NavigationRequest& request) {
  const std::string& label = request.window_label;
  // Requests without a gesture are refused before pruning, so they never count toward the burst or
  // the repeat check.
  if (!request.user_gesture) {
    refused(app, label, kNoGesture, request.url);
    return;
  }
  auto now = clock_();
  // Entries are appended with steady-clock times, so the deque stays in time order and pruning can
  // stop at the first young entry.
  while (!handed_.empty() && now - handed_.front().first >= kHandOffWindow) {
    handed_.pop_front();
  }
  // The repeat check comes first, so a repeated address is reported as kAgain even when the burst
  // is also full.
  if (std::ranges::any_of(handed_,
                          [&](const auto& entry) { return entry.second == request.url; })) {
    refused(app, label, kAgain, request.url);
    return;
  }
  if (handed_.size() >= kHandOffBurst) {
    refused(app, label, kFlood, request.url);
    return;
  }
  // The address is recorded before the open, so a failed open still counts toward the burst and
  // repeat limits.
  handed_.emplace_back(now, request.url);
  // Started and forgotten, like the terms document: the browser is the desktop's business.
  if (auto opened = webshell::open_externally(request.url); !opened) {
    refused(app, label, kBrowserFailed, request.url, opened.error().message);
  }
}

bool ShellWebPolicy::allow_download(webshell::App& app, const webshell::DownloadRequest& request) {
  // A request with an empty window label is refused. Otherwise the address's origin, with any
  // blob: prefix unwrapped, must be the live service's.
  if (!request.window_label.empty() && is_live(app, address_origin(request.url))) {
    return true;
  }
  refused(app, request.window_label, kDownloadRefused, request.url);
  return false;
}

void ShellWebPolicy::download_failed(webshell::App&,
                                     const webshell::DownloadRequest&,
                                     const std::string& message) {
  // Failures bypass the per-window limiter and are written every time.
  report(kDownloadFailed, message);
}

bool ShellWebPolicy::allow_permission(webshell::App& app,
                                      const webshell::PermissionRequest& request) {
  // Only notification permission passes, and only for the live service's origin; every other kind
  // or origin is denied.
  return request.kind == webshell::PermissionKind::kNotifications && is_live(app, request.origin);
}

// What the operator types goes to the frame that asks: only the console's own frames, and only
// while its service runs, since another program may take the port once it has ended.
bool ShellWebPolicy::allow_prompt(webshell::App& app, const webshell::PromptRequest& request) {
  return is_live(app, request.origin) && service_running(app);
}

std::vector<std::string> ShellWebPolicy::notification_origins(webshell::App& app) {
  // The running service's origin is preferred whenever there is one.
  if (auto live = live_service_origin(app)) {
    return {*live};
  }
  // The page process prepared for the console while its service starts cannot be told later.
  if (app.has_state<ServerChild>()) {
    auto& server = app.state<ServerChild>();
    std::lock_guard lock(server.mutex);
    // starting_port is read under the mutex, like child in service_running.
    if (server.starting_port) {
      return {webshell::origin_of(console_address(*server.starting_port))};
    }
  }
  return {};
}

std::optional<std::vector<std::string>> ShellWebPolicy::shown_origins(webshell::App& app) {
  // The built-in origin is always listed. The service origin is added only while its process still
  // runs, not on the port check alone. This never returns nullopt.
  std::vector<std::string> origins{std::string(webshell::kBuiltInOrigin)};
  if (auto live = live_service_origin(app); live && service_running(app)) {
    origins.push_back(*live);
  }
  return origins;
}

void install_web_policy(webshell::App& app) {
  // The bridge gate uses the same test as allow_prompt: the live origin and a running process.
  app.set_origin_gate(
      [&app](std::string_view origin) { return is_live(app, origin) && service_running(app); });
}

std::optional<std::string> live_service_origin(webshell::App& app) {
  if (!app.has_state<ServerChild>()) {
    return std::nullopt;
  }
  // Without a running port there is no origin to admit.
  auto port = running_service_port(app);
  if (!port) {
    return std::nullopt;
  }
  return webshell::origin_of(console_address(*port));
}

webshell::Result<> start_web_engine(webshell::App& app, const fs::path& data_root) {
  return app.start_web_engine({
      .data_directory = data_root / "website-data",
      .cache_directory = data_root / "website-cache",
      .forget_page_storage = true,
  });
}

}  // namespace korvane
