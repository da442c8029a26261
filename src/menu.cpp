#include "menu.h"

namespace korvane {

webshell::Result<> install_menu(webshell::App&, std::filesystem::path) {
  // The native menu arrives with the menu model of the platform layer; until then the console
  // runs without one.
  return {};
}

}  // namespace korvane
