#pragma once

#include <string>

#include "webshell/plugin.h"

namespace webshell {

class App;

// The layer's own commands (application, events, window and web view queries, paths),
// arguments checked before each runs. Empty for a command it does not know.
CommandResult invoke_core_command(App& app, const Invocation& call);

// Delivers an event to the page of one window, if that page listens to it.
void deliver_event(App& app,
                   const std::string& label,
                   const std::string& event,
                   const nlohmann::json& payload);

// Drops the event listeners of a window's page: it was replaced by another or its window went.
void release_listeners(App& app, const std::string& label);

}  // namespace webshell
