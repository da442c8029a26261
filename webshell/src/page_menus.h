#pragma once

#include <cstdint>
#include <string>

#include "webshell/page_menu.h"
#include "webshell/plugin.h"

namespace webshell {

class App;

// Menus, context menus and tray icons that pages build: the menu.* and tray.* commands.
// Every object belongs to the window whose page made it; another window cannot see it, and
// it goes when that window goes. Empty for a command this module does not know.
CommandResult invoke_page_menu_command(App& app, const Invocation& call);

// Closes a menu object or tray icon of the window; empty when the id names neither.
CommandResult close_page_menu_resource(App& app, const std::string& label, std::uint64_t rid);

// A backend reports a choice in a page's menu or a tray icon event.
void page_menu_activated(App& app, std::uint64_t item_key);
void page_tray_event(App& app, std::uint64_t tray_key, const TrayEvent& event);

// The window is gone: its menus and tray icons go with it, and the shell's own menu returns
// where its menu stood.
void release_page_menus(App& app, const std::string& label);
// The shell ends: no tray icon outlives it.
void release_all_page_menus(App& app);

}  // namespace webshell
