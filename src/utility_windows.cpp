#include "utility_windows.h"

namespace korvane {

webshell::Result<> show_utility_window(webshell::App&,
                                       std::string_view,
                                       const std::optional<std::string>&,
                                       const std::optional<std::string>&,
                                       const std::optional<std::string>&) {
  return webshell::fail("utility windows are not available yet");
}

webshell::Result<> open_utility_window(webshell::App& app,
                                       std::string_view utility,
                                       const std::optional<std::string>& return_context,
                                       const std::optional<std::string>& section,
                                       const std::optional<std::string>& topic) {
  return show_utility_window(app, utility, return_context, section, topic);
}

webshell::Result<> close_utility_window(webshell::App&, std::string_view) {
  return webshell::fail("utility windows are not available yet");
}

}  // namespace korvane
