#pragma once

#include "webshell/app.h"

namespace korvane {

// The shell's own page commands, open_utility_window and close_utility_window. Their
// arguments are checked before either runs; a bad one is refused with the bridge's argument
// error. Empty for any other command.
webshell::CommandResult handle_command(webshell::App& app, const webshell::Invocation& call);

}  // namespace korvane
