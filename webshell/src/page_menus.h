#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "webshell/page_menu.h"
#include "webshell/plugin.h"

namespace webshell {

class App;

// Menus and context menus that pages build: the menu.* commands (tray icons, which show these
// menus, are tray_commands.h's). Every object belongs to the page that made it; another window
// cannot see it, and it goes when that page goes. Empty for a command this module does not know.
CommandResult invoke_page_menu_command(App& app, const Invocation& call);

// Closes a menu object or tray icon of the window; empty when the id names neither.
CommandResult close_page_menu_resource(App& app, const std::string& label, std::uint64_t rid);

// A backend reports a choice in a page's menu.
void page_menu_activated(App& app, std::uint64_t item_key);

// For tray icons: menu entries and tray icons share the window's caps and take their ids from
// its resource table, so one id never names two things.
Result<std::uint64_t> add_page_object(App& app, const std::string& label, std::string_view kind);
void remove_page_object(App& app, const std::string& label, std::uint64_t rid);
// What rid is among the window's menus ("menu", "menu item", ...); empty for none of them.
std::string_view page_menu_kind(App& app, const std::string& label, std::uint64_t rid);
// Whether rid is a menu of the window (not an entry); the error says what it is instead.
Result<> check_page_menu(App& app, const std::string& label, std::uint64_t rid);
// The menu as the backend shows it.
PageMenu render_page_menu(App& app, std::uint64_t rid);
// The icon argument of an icon item or a tray icon: an image id of the window, a theme icon's
// name, or null for none.
struct IconChoice {
  std::shared_ptr<const Icon> image;
  std::string name;
};
Result<IconChoice> icon_argument(App& app, const Invocation& call);

enum class PageGone {
  kPageReplaced,  // the window shows a new page (a load, reload or navigation)
  kWindowClosed,  // the window is gone, with its menu bar
};
// The page that made them is gone: its menus and tray icons go with it, and the shell's own
// menu returns where its menu stood.
void release_page_menus(App& app, const std::string& label, PageGone gone);
// The shell ends: no tray icon outlives it.
void release_all_page_menus(App& app);

}  // namespace webshell
