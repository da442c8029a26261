#pragma once

#include <cstdint>
#include <string>

#include "webshell/page_menu.h"
#include "webshell/plugin.h"

namespace webshell {

class App;

// Tray icons that pages make: the tray.* commands. An icon belongs to the page that made it
// and goes with that page; it may show one of its page's menus (page_menus.h). Empty for a
// command this module does not know.
CommandResult invoke_tray_command(App& app, const Invocation& call);

// Removes a tray icon of the window; empty when the id names none.
CommandResult close_tray(App& app, const std::string& label, std::uint64_t rid);
bool is_tray(App& app, const std::string& label, std::uint64_t rid);

// A backend reports a click or the pointer on a tray icon.
void page_tray_event(App& app, std::uint64_t tray_key, const TrayEvent& event);

// For the menus: whether a tray icon shows this menu, and that the menu is closed (the icons
// that showed it show none from now on).
bool tray_shows_menu(App& app, std::uint64_t menu);
void tray_menu_closed(App& app, std::uint64_t menu);

// The page that made them is gone; the shell ends.
void release_trays(App& app, const std::string& label);
void release_all_trays(App& app);

}  // namespace webshell
