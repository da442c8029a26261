#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kPageStoppedPath = "/page-stopped.html";
inline constexpr std::string_view kReloadAction = "reload";
// A page process that ends again this soon after the last time is not reloaded again.
inline constexpr std::chrono::seconds kPageRestartWindow{30};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What the shell does when a window's page process ends: it says so on standard error and
// reloads the window's page once; when the same window's page ends again within 30 seconds it
// shows the built-in "page stopped" page, whose Reload button loads the page again.
class PageRecovery {
 public:
  explicit PageRecovery(Clock clock) : clock_(std::move(clock)) {}

  void page_process_ended(webshell::App& app, const std::string& label, std::string_view reason);
  // The stopped page's Reload button; ignored anywhere else.
  void reload_requested(webshell::App& app, const std::string& label);
  void forget(const std::string& label) { windows_.erase(label); }

 private:
  struct Ended {
    std::chrono::steady_clock::time_point at;
    std::string address;  // what the window showed before its page stopped
  };
  Clock clock_;
  std::map<std::string, Ended, std::less<>> windows_;
};

// Routes the windows' process and action events to the shell's policies. An engine that could
// not make a view ends the run as a start-up failure (once, however many windows waited).
class RecoveryPlugin final : public webshell::Plugin {
 public:
  explicit RecoveryPlugin(Clock clock = std::chrono::steady_clock::now)
      : pages_(std::move(clock)) {}
  std::string_view name() const override { return "recovery"; }
  void on_window_event(webshell::App& app,
                       const std::string& label,
                       const webshell::WindowEvent& event) override;

 private:
  PageRecovery pages_;
  bool engine_failed_ = false;
};

}  // namespace korvane
