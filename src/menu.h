#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "webshell/app.h"

namespace korvane {

// What the menu handler owns from installation to the end of the run.
struct MenuContext {
  std::filesystem::path terminology_path;
  // Decided once, at installation: the zoom receipt in a test run, nothing otherwise.
  std::optional<std::filesystem::path> zoom_receipt_path;
};

// The application menu as the shell defines it, in display order.
webshell::Menu application_menu();

// Installs the application menu and its handler at the end of a successful console start-up.
// In a test run the test root must be usable; otherwise nothing is installed.
webshell::Result<> install_menu(webshell::App& app, std::filesystem::path terminology_path);

// Acts on one activated menu item. Failures end here: three of them as a line on standard
// error, the rest silently.
void handle_menu_command(webshell::App& app, const MenuContext& context, const std::string& id);

}  // namespace korvane
