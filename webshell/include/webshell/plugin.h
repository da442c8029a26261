#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Empty for a call from the top page. For a call from a subframe: the origins of the frames
  // around it, innermost first, the top page's last; the permission check weighs them all.
  std::vector<std::string> ancestor_origins;
};

// The answer to a call: a value for the page's promise or the rejection text. Empty when the
// handler does not know the command.
using CommandResult = std::optional<Result<nlohmann::json>>;

// Receives the answer to a call that is answered later (a dialog the user has to close).
using InvokeReply = std::function<void(Result<nlohmann::json>)>;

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
  // For commands that answer later. Returns false for a command the plug-in does not answer
  // this way; otherwise it calls reply exactly once, now or later, on the event-loop thread.
  virtual bool invoke_later(App&, const Invocation&, const InvokeReply&) { return false; }
};

}  // namespace webshell
