#pragma once

#include <cstdint>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kConsoleLabel = "console";

// Opens the main window on the console service at http://127.0.0.1:<port>/.
webshell::Result<webshell::Window> open_console_window(webshell::App& app, std::uint16_t port);

}  // namespace korvane
