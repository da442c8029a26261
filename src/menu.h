#pragma once

#include <filesystem>

#include "webshell/app.h"

namespace korvane {

// Installs the application menu and its handler at the end of a successful console start-up.
webshell::Result<> install_menu(webshell::App& app, std::filesystem::path terminology_path);

}  // namespace korvane
