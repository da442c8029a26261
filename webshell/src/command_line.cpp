/*
 * Reads the program's arguments: --devtools turns on developer tools, and any other argument,
 * including a null pointer read as empty text, fails with an error naming it.
 */
#include "webshell/command_line.h"

#include <string>

#include <fmt/format.h>

namespace webshell {

namespace {

constexpr auto kUnknownArgument = "unknown argument {}";

}  // namespace

Result<CommandLine> parse_command_line(std::span<const char* const> arguments) {
  CommandLine line;
  for (const char* argument : arguments) {
    std::string_view text = argument != nullptr ? argument : "";
    if (text == "--devtools") {
      line.developer_tools = true;
    } else {
      return fail(fmt::format(kUnknownArgument, text));
    }
  }
  return line;
}

}  // namespace webshell
