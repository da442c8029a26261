// Menus built by pages: translated from the toolkit-neutral model into HMENUs, as a window's
// menu bar, the application's, a context menu (TrackPopupMenuEx) or a tray icon's menu. Items
// get command ids from kPageCommandBase up, mapped back to their keys; predefined items run
// the platform's own action.

#include <cmath>

#include <fmt/format.h>

#include "backend_win32.h"
#include "menu_keys_win32.h"
#include "text_win32.h"
#include "webshell/accelerator.h"

namespace webshell::win32 {

namespace {

// The default label of a predefined item whose node has no text. A separator is drawn with
// MF_SEPARATOR instead, so it gets an empty view.
std::string_view predefined_label(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::kCopy:
      return "Copy";
    case PredefinedItem::kCut:
      return "Cut";
    case PredefinedItem::kPaste:
      return "Paste";
    case PredefinedItem::kSelectAll:
      return "Select All";
    case PredefinedItem::kUndo:
      return "Undo";
    case PredefinedItem::kRedo:
      return "Redo";
    case PredefinedItem::kMinimize:
      return "Minimize";
    case PredefinedItem::kMaximize:
      return "Maximize";
    case PredefinedItem::kFullscreen:
      return "Full Screen";
    case PredefinedItem::kCloseWindow:
      return "Close";
    case PredefinedItem::kQuit:
      return "Exit";
    case PredefinedItem::kAbout:
      return "About";
    case PredefinedItem::kSeparator:
      break;
  }
  return {};
}

std::optional<std::string_view> accelerator_of(const PageMenuNode& node) {
  if (node.accelerator) {
    return *node.accelerator;
  }
  return std::nullopt;
}

}  // namespace

// Gives each node key one command id and reuses it while the key stays mapped. The entry in
// page_commands_ is rewritten on every call, so it carries the node's latest predefined kind. The
// first new key after a start or restart gets kPageCommandBase + 0, the next kPageCommandBase + 1.
WORD Win32Backend::page_command(const PageMenuNode& node) {
  std::optional<PredefinedItem> predefined;
  if (node.kind == PageMenuNode::Kind::kPredefined) {
    predefined = node.predefined;
  }
  if (auto it = page_command_of_.find(node.key); it != page_command_of_.end()) {
    page_commands_[it->second] = {node.key, predefined};
    return it->second;
  }
  // Keeps every id below 0xFFFF so it fits a WORD. Once the counter reaches 0xFFFF -
  // kPageCommandBase, both maps are emptied and numbering starts again at kPageCommandBase.
  if (next_page_command_ >= 0xFFFF - kPageCommandBase) {
    // Ids ran out: start again, keeping none of the menus gone meanwhile.
    page_commands_.clear();
    page_command_of_.clear();
    next_page_command_ = 0;
  }
  WORD id = static_cast<WORD>(kPageCommandBase + next_page_command_++);
  page_commands_[id] = {node.key, predefined};
  page_command_of_[node.key] = id;
  return id;
}

// Builds the menu recursively, and every submenu is a popup. The caller owns the returned HMENU;
// DestroyMenu on it also destroys the submenus attached with MF_POPUP. Submenu titles have their
// ampersands escaped, while item text goes through menu_text together with the accelerator.
HMENU Win32Backend::build_page_menu(const std::vector<PageMenuNode>& nodes, bool popup) {
  HMENU menu = popup ? CreatePopupMenu() : CreateMenu();
  for (const auto& node : nodes) {
    switch (node.kind) {
      case PageMenuNode::Kind::kSubmenu: {
        HMENU children = build_page_menu(node.children, true);
        AppendMenuW(menu, MF_POPUP | (node.enabled ? 0 : MF_GRAYED),
                    reinterpret_cast<UINT_PTR>(children),
                    to_wide(escape_ampersands(node.text)).c_str());
        break;
      }
      case PageMenuNode::Kind::kPredefined:
        if (node.predefined == PredefinedItem::kSeparator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
          break;
        }
        // A predefined item with empty text takes its label from predefined_label.
        AppendMenuW(menu, MF_STRING | (node.enabled ? 0 : MF_GRAYED), page_command(node),
                    menu_text(node.text.empty() ? predefined_label(node.predefined) : node.text,
                              accelerator_of(node))
                        .c_str());
        break;
      case PageMenuNode::Kind::kItem:
      case PageMenuNode::Kind::kCheck: {
        UINT flags = MF_STRING | (node.enabled ? 0 : MF_GRAYED);
        if (node.kind == PageMenuNode::Kind::kCheck && node.checked) {
          flags |= MF_CHECKED;
        }
        AppendMenuW(menu, flags, page_command(node),
                    menu_text(node.text, accelerator_of(node)).c_str());
        break;
      }
    }
  }
  return menu;
}

// Walks the submenus depth-first. It adds one ACCEL for each enabled item whose accelerator parses
// and that accel_for accepts. Because page_command hands out the same id for the same key, a key
// press and a menu click reach the same command.
void Win32Backend::add_page_accelerators(const std::vector<PageMenuNode>& nodes,
                                         std::vector<ACCEL>& table) {
  for (const auto& node : nodes) {
    if (node.kind == PageMenuNode::Kind::kSubmenu) {
      add_page_accelerators(node.children, table);
      continue;
    }
    if (!node.accelerator || !node.enabled) {
      continue;
    }
    if (auto keys = parse_accelerator(*node.accelerator)) {
      if (auto entry = accel_for(*keys, page_command(node))) {
        table.push_back(*entry);
      }
    }
  }
}

// Items that are not predefined go to the host by key. Full Screen toggles the window's current
// state and needs a live window. Any other predefined item runs only when standard_item_for maps
// it.
void Win32Backend::activate_page_item(NativeWindow* native, const PageCommand& command) {
  if (!command.predefined) {
    host_->backend_page_menu_activated(command.key);
    return;
  }
  if (*command.predefined == PredefinedItem::kFullscreen) {
    if (native != nullptr) {
      (void)set_fullscreen(native->label, !native->fullscreen);
    }
    return;
  }
  if (auto standard = standard_item_for(*command.predefined)) {
    run_standard_item(native, *standard);
  }
}

// True when the key belongs to the application menu, the open popup or any window's bar.
bool Win32Backend::page_menu_shown(std::uint64_t key) const {
  if (application_page_menu_ && application_page_menu_->key == key) {
    return true;
  }
  if (open_popup_ == key) {
    return true;
  }
  for (const auto& [label, native] : windows_) {
    if (native->page_menu == key) {
      return true;
    }
  }
  return false;
}

// Stores a copy keyed by the menu's key, so that update_page_menu can replace it later; null only
// detaches the window. install_menu_bar rebuilds the bar in both cases.
Result<> Win32Backend::set_window_page_menu(std::string_view label, const PageMenu* menu) {
  return with_window(label, [&](NativeWindow& native) {
    if (menu != nullptr) {
      page_menus_[menu->key] = *menu;
      native.page_menu = menu->key;
    } else {
      native.page_menu.reset();
    }
    install_menu_bar(native);
  });
}

Result<> Win32Backend::set_application_page_menu(const PageMenu* menu) {
  if (menu != nullptr) {
    application_page_menu_ = *menu;
  } else {
    application_page_menu_.reset();
  }
  refresh_menu_bars();
  return {};
}

// TPM_RETURNCMD makes TrackPopupMenuEx return the chosen id instead of posting WM_COMMAND, and 0
// means dismissed. open_popup_ holds the key meanwhile, so forget_page_menu can close this menu
// while it runs.
void Win32Backend::track_popup(HWND owner, NativeWindow* native, const PageMenu& menu, POINT at) {
  HMENU popup = build_page_menu(menu.entries, true);
  open_popup_ = menu.key;
  // Only the label is kept across the menu's own loop, and the window is looked up again
  // afterwards, since it may be gone by then.
  std::string label = native != nullptr ? native->label : std::string();
  // The owner must be in front, or the menu does not close when the user clicks elsewhere.
  SetForegroundWindow(owner);
  enter_modal();
  UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
      popup, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, owner, nullptr));
  leave_modal();
  PostMessageW(owner, WM_NULL, 0, 0);
  DestroyMenu(popup);
  open_popup_.reset();
  if (chosen == 0) {
    return;
  }
  // An id mapped before a numbering restart may be missing now; such a choice is dropped.
  auto command = page_commands_.find(static_cast<WORD>(chosen));
  if (command == page_commands_.end()) {
    return;
  }
  NativeWindow* still = label.empty() ? nullptr : native_window(label);
  activate_page_item(still, command->second);
}

Result<> Win32Backend::popup_page_menu(std::string_view label,
                                       const PageMenu& menu,
                                       std::optional<ViewPoint> at) {
  NativeWindow* native = native_window(label);
  if (native == nullptr) {
    return missing_window(label);
  }
  if (!IsWindowVisible(native->hwnd) || IsIconic(native->hwnd)) {
    return fail(fmt::format("window {} is not shown, so no menu can open over it", label));
  }
  POINT point{};
  if (at) {
    // The point is the view's, in its logical pixels; the view fills the client area.
    RECT view = native->view->bounds();
    // Scales from logical to device pixels. At 144 DPI the scale is 1.5, so view point (10, 20)
    // becomes (view.left + 15, view.top + 30) in client pixels before the conversion to screen
    // coordinates.
    double scale = static_cast<double>(GetDpiForWindow(native->hwnd)) / USER_DEFAULT_SCREEN_DPI;
    point.x = view.left + static_cast<LONG>(std::lround(at->x * scale));
    point.y = view.top + static_cast<LONG>(std::lround(at->y * scale));
    ClientToScreen(native->hwnd, &point);
  } else {
    GetCursorPos(&point);
  }
  // The menu runs its own loop; opened from the loop so this call returns once it is asked.
  HWND owner = native->hwnd;
  std::string name(label);
  // The menu, the point and the name are copied into the task. It tracks only if a window of that
  // name still exists with the same HWND, so a window recreated under the label is skipped.
  post([this, owner, name, menu, point] {
    if (NativeWindow* still = native_window(name); still != nullptr && still->hwnd == owner) {
      track_popup(owner, still, menu, point);
    }
  });
  return {};
}

// Replaces stored copies only for keys already held and refreshes the bars once if any changed.
// Tray menus are handed the menu in every case.
void Win32Backend::update_page_menu(const PageMenu& menu) {
  bool changed = false;
  if (auto it = page_menus_.find(menu.key); it != page_menus_.end()) {
    it->second = menu;
    changed = true;
  }
  if (application_page_menu_ && application_page_menu_->key == menu.key) {
    application_page_menu_ = menu;
    changed = true;
  }
  if (changed) {
    refresh_menu_bars();
  }
  update_tray_menus(menu);
}

// Acts only when the popup showing is this key's. EndMenu makes TrackPopupMenuEx return 0, after
// which track_popup clears open_popup_ itself.
void Win32Backend::forget_page_menu(std::uint64_t key) {
  if (open_popup_ == key) {
    EndMenu();
  }
}

}  // namespace webshell::win32
