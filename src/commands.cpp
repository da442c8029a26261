/*
 * Serves the two utility-window commands a page may send. Each checks its arguments against a
 * fixed table, reads them, calls the matching window function and hands its result back to the
 * page. Any other command gets an empty result, which leaves it to another handler.
 */
#include "commands.h"

#include <array>

#include "utility_windows.h"
#include "webshell/arguments.h"
#include "webshell/bridge.h"

namespace korvane {

namespace {

using webshell::ArgumentKind;
using webshell::ArgumentSpec;

// Only "utility" must be present as text. The other three may be left out, and each becomes an
// optional member of the options.
constexpr std::array kOpenArguments = {
    ArgumentSpec{"utility", ArgumentKind::kText},
    ArgumentSpec{"returnContext", ArgumentKind::kOptionalText},
    ArgumentSpec{"section", ArgumentKind::kOptionalText},
    ArgumentSpec{"topic", ArgumentKind::kOptionalText},
};
constexpr std::array kCloseArguments = {
    ArgumentSpec{"utility", ArgumentKind::kText},
};

}  // namespace

webshell::CommandResult handle_command(webshell::App& app, const webshell::Invocation& call) {
  const nlohmann::json& args = call.arguments;
  if (call.command == "open_utility_window") {
    // The check runs before any argument is read, so the reads below only ever see arguments that
    // passed it.
    if (auto checked = webshell::check_arguments(call, kOpenArguments); !checked) {
      return std::unexpected(checked.error());
    }
    return webshell::to_page(open_utility_window(
        app, webshell::text_argument(args, "utility"),
        {.return_context = webshell::optional_text_argument(args, "returnContext"),
         .section = webshell::optional_text_argument(args, "section"),
         .topic = webshell::optional_text_argument(args, "topic")}));
  }
  if (call.command == "close_utility_window") {
    if (auto checked = webshell::check_arguments(call, kCloseArguments); !checked) {
      return std::unexpected(checked.error());
    }
    return webshell::to_page(close_utility_window(app, webshell::text_argument(args, "utility")));
  }
  // Empty means "not one of these commands", which is different from a refusal.
  return std::nullopt;
}

}  // namespace korvane
