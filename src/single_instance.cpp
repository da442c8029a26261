#include "single_instance.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "console_window.h"
#include "report.h"
#include "shell_config.h"
#include "startup_failure.h"
#include "webshell/files.h"
#include "webshell/process.h"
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
constexpr std::string_view kStoppedWaiting =
    "{} is already running for {}; stopped waiting for it to come forward\n";

// How long one request to come forward waits before the lock is tried again: the holder may be
// ending, and then the lock comes free while its socket stays unanswered.
constexpr std::chrono::milliseconds kAskSlice{500};

// The window the operator works in: the console, else the start-up problem window. Without
// either (the shell is still starting) the first of them to open comes forward.
std::optional<webshell::RaiseAnswer> bring_window_forward(webshell::App& app) {
  // A shell on its way out would bring forward a window about to close; unanswered, the later
  // start takes the data root over once this one has let it go.
  if (app.exiting()) {
    return std::nullopt;
  }
  std::optional<webshell::Window> window = app.window(kConsoleLabel);
  if (!window) {
    window = app.window(kStartupErrorLabel);
  }
  // The console closed by the operator while another of the shell's windows stays open.
  for (const auto& label : app.backend().window_labels()) {
    if (window) {
      break;
    }
    window = app.window(label);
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
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<webshell::InstanceLock> held;
  for (;;) {
    auto lock = webshell::InstanceLock::acquire(*root, kLockName);
    if (!lock) {
      return std::nullopt;
    }
    if (*lock) {
      held.emplace(std::move(**lock));
      break;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto asked = webshell::ask_to_come_forward(*root, kLockName, std::min(left, kAskSlice));
    if (asked) {
      report(*asked == webshell::RaiseAnswer::kRaised ? kBroughtForward : kForwardWhenOpen,
             root->string());
      return 0;
    }
    // Ended as the shell ends on these signals: orderly, with its usual status.
    if (webshell::take_termination_request()) {
      report(kStoppedWaiting, root->string());
      return 0;
    }
    if (left <= kAskSlice) {
      report(kNotForward, root->string(),
             webshell::is_no_raise_answer(asked.error()) ? webshell::no_raise_answer(limit).message
                                                         : asked.error().message);
      return 1;
    }
  }

  auto& state = app.manage<InstanceState>();
  state.lock.emplace(std::move(*held));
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
