#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "webshell/error.h"
#include "webshell/window.h"

namespace webshell {

class App;

// One call of a page into the shell, after the bridge has parsed it.
struct Invocation {
  std::string command;
  nlohmann::json arguments = nlohmann::json::object();
  std::string window_label;  // the window whose page called
  std::string origin;        // the calling frame's origin, as the engine reports it
};

// The answer to a call: a value for the page's promise or the rejection text. Empty when the
// handler does not know the command.
using CommandResult = std::optional<Result<nlohmann::json>>;

// A piece of behaviour that attaches to the application's lifecycle. Hooks run on the
// event-loop thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // The application is built: no set-up has run and no window exists.
  virtual void on_build(App&) {}
  virtual void on_window_created(App&, const std::string& /*label*/) {}
  virtual void on_window_event(App&, const std::string& /*label*/, const WindowEvent&) {}
  // The event loop has ended; windows that were open still exist.
  virtual void on_exit(App&) {}
  virtual CommandResult invoke(App&, const Invocation&) { return std::nullopt; }
};

}  // namespace webshell
