#include "commands.h"

#include <array>

#include "utility_windows.h"
#include "webshell/arguments.h"

namespace korvane {

namespace {

using webshell::ArgumentKind;
using webshell::ArgumentSpec;

constexpr std::array kOpenArguments = {
    ArgumentSpec{"utility", ArgumentKind::kText},
    ArgumentSpec{"returnContext", ArgumentKind::kOptionalText},
    ArgumentSpec{"section", ArgumentKind::kOptionalText},
    ArgumentSpec{"topic", ArgumentKind::kOptionalText},
};
constexpr std::array kCloseArguments = {
    ArgumentSpec{"utility", ArgumentKind::kText},
};

// Success is null for the page.
webshell::Result<nlohmann::json> to_page(webshell::Result<> result) {
  if (!result) {
    return std::unexpected(result.error());
  }
  return nlohmann::json();
}

}  // namespace

webshell::CommandResult handle_command(webshell::App& app, const webshell::Invocation& call) {
  const nlohmann::json& args = call.arguments;
  if (call.command == "open_utility_window") {
    if (auto checked = webshell::check_arguments(call, kOpenArguments); !checked) {
      return std::unexpected(checked.error());
    }
    return to_page(open_utility_window(app, webshell::text_argument(args, "utility"),
                                       webshell::optional_text_argument(args, "returnContext"),
                                       webshell::optional_text_argument(args, "section"),
                                       webshell::optional_text_argument(args, "topic")));
  }
  if (call.command == "close_utility_window") {
    if (auto checked = webshell::check_arguments(call, kCloseArguments); !checked) {
      return std::unexpected(checked.error());
    }
    return to_page(close_utility_window(app, webshell::text_argument(args, "utility")));
  }
  return std::nullopt;
}

}  // namespace korvane
