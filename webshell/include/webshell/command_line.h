#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/error.h"

namespace webshell {

// What the shell's own command line may ask for. An operator starts the shell without
// arguments; the one switch is for page developers.
struct CommandLine {
  bool developer_tools = false;  // --devtools
};

inline constexpr std::string_view kUsage = "usage: {} [--devtools]";

// The arguments after the program's name, as UTF-8. On Windows they are read from the
// process's own UTF-16 command line (argv is in the ANSI code page there and cannot hold every
// name); elsewhere argv is taken as it is.
std::vector<std::string> program_arguments(int argc, char** argv);

// Reads the arguments after the program's name. Anything but the known switches is refused
// with a sentence naming it.
Result<CommandLine> parse_command_line(std::span<const char* const> arguments);

}  // namespace webshell
