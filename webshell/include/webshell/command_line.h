#pragma once

#include <span>
#include <string_view>

#include "webshell/error.h"

namespace webshell {

// What the shell's own command line may ask for. An operator starts the shell without
// arguments; the one switch is for page developers.
struct CommandLine {
  bool developer_tools = false;  // --devtools
};

inline constexpr std::string_view kUsage = "usage: {} [--devtools]";

// Reads the arguments after the program's name. Anything but the known switches is refused
// with a sentence naming it.
Result<CommandLine> parse_command_line(std::span<const char* const> arguments);

}  // namespace webshell
