#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

// What a utility window is opened on: where the user came from, and the section or topic to
// show. Every value is optional.
struct UtilityContext {
  std::optional<std::string> return_context;
  std::optional<std::string> section;
  std::optional<std::string> topic;
};

// Brings the Settings or Help window to the front, or opens it on the console service's page
// for it, carrying context values that have already been filtered.
webshell::Result<> show_utility_window(webshell::App& app,
                                       std::string_view utility,
                                       const UtilityContext& context = {});

// The page command: drops context values that are not on their lists, then shows the window.
webshell::Result<> open_utility_window(webshell::App& app,
                                       std::string_view utility,
                                       const UtilityContext& context);

// The page command behind a utility page's "Done": hands focus back to the console and
// removes the utility window.
webshell::Result<> close_utility_window(webshell::App& app, std::string_view utility);

}  // namespace korvane
