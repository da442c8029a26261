#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kConsoleLabel = "console";
inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kHelpLabel = "help";

// The console window's declared minimum, in logical pixels.
inline constexpr webshell::LogicalSize kConsoleMinimumSize{800, 600};

// "http://127.0.0.1:<port>/": the console page of the service on that port.
std::string console_address(std::uint16_t port);

// Opens the main window on the console service at http://127.0.0.1:<port>/.
webshell::Result<webshell::Window> open_console_window(webshell::App& app, std::uint16_t port);

// The window the operator works in, which a reload or a zoom acts on: a focused Settings or
// Help window (in that order), else the console. A window that cannot say whether it has focus
// is passed over. Nothing when there is no console either.
std::optional<webshell::Window> working_window(webshell::App& app);

}  // namespace korvane
