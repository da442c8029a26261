#pragma once

#include "webshell/plugin.h"

namespace webshell {

class App;

// The layer's own commands (application, events, window and web view queries, paths),
// arguments checked before each runs. Empty for a command it does not know.
CommandResult invoke_core_command(App& app, const Invocation& call);

}  // namespace webshell
