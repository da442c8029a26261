#include "single_instance.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "console_window.h"
#include "report.h"
#include "shell_config.h"
#include "startup_failure.h"
#include "webshell/files.h"
#include "webshell/watches.h"

namespace korvane {

namespace {

constexpr std::string_view kLockName = "shell-instance";
constexpr std::string_view kBroughtForward =
    "{} is already running for {}; its window was brought forward\n";
constexpr std::string_view kForwardWhenOpen =
    "{} is already running for {} and still starting; its window will come forward when it "
    "opens\n";
constexpr std::string_view kNotForward =
    "{} is already running for {} but did not come forward: {}\n";

// The window the operator works in: the console, else the start-up problem window. Without
// either (the shell is still starting) the first of them to open comes forward.
webshell::RaiseAnswer bring_window_forward(webshell::App& app) {
  std::optional<webshell::Window> window = app.window(kConsoleLabel);
  if (!window) {
    window = app.window(kStartupErrorLabel);
  }
  if (!window) {
    app.state<InstanceState>().forward_when_open = true;
    return webshell::RaiseAnswer::kWhenOpen;
  }
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
  return webshell::RaiseAnswer::kRaised;
}

}  // namespace

std::optional<int> claim_data_root(webshell::App& app, std::chrono::milliseconds limit) {
  auto root = app.data_root();
  if (!root || !webshell::make_directories(*root)) {
    return std::nullopt;
  }
  auto lock = webshell::InstanceLock::acquire(*root, kLockName);
  if (!lock) {
    return std::nullopt;
  }
  if (!*lock) {
    auto asked = webshell::ask_to_come_forward(*root, kLockName, limit);
    if (asked) {
      report(*asked == webshell::RaiseAnswer::kRaised ? kBroughtForward : kForwardWhenOpen,
             root->string());
    } else {
      report(kNotForward, root->string(), asked.error().message);
    }
    return asked ? 0 : 1;
  }

  auto& state = app.manage<InstanceState>();
  state.lock.emplace(std::move(**lock));
  webshell::serve_raise_requests(app.backend(), *state.lock,
                                 [&app] { return bring_window_forward(app); });
  return std::nullopt;
}

void window_opened(webshell::App& app) {
  if (!app.has_state<InstanceState>()) {
    return;
  }
  auto& state = app.state<InstanceState>();
  if (std::exchange(state.forward_when_open, false)) {
    (void)bring_window_forward(app);
  }
}

}  // namespace korvane
