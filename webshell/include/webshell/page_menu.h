#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webshell/geometry.h"
#include "webshell/icon.h"
#include "webshell/menu.h"

namespace webshell {

// Items a page may ask for whose label and action belong to the platform.
enum class PredefinedItem {
  kSeparator,
  kCopy,
  kCut,
  kPaste,
  kSelectAll,
  kUndo,
  kRedo,
  kMinimize,
  kMaximize,
  kFullscreen,
  kCloseWindow,
  kQuit,
  kAbout,
};

// The standard item of the application menu that does what a predefined entry does; nothing
// for an entry that has none (a separator, full screen), which each backend shows its own way.
std::optional<StandardItem> standard_item_for(PredefinedItem item);

// One entry of a menu a page built, as a backend shows it. key identifies the entry for as
// long as it exists; activations are reported with it.
struct PageMenuNode {
  enum class Kind { kItem, kCheck, kSubmenu, kPredefined };
  std::uint64_t key = 0;
  Kind kind = Kind::kItem;
  std::string text;
  bool enabled = true;
  bool checked = false;                                    // kCheck
  std::optional<std::string> accelerator;                  // the menus' notation, already checked
  std::shared_ptr<const Icon> icon;                        // an image, shared, or
  std::string icon_name;                                   // a named icon of the desktop's theme
  PredefinedItem predefined = PredefinedItem::kSeparator;  // kPredefined
  std::vector<PageMenuNode> children;                      // kSubmenu
};

// A whole menu: a menu bar's entries, a context menu's or a tray icon's.
struct PageMenu {
  std::uint64_t key = 0;
  std::vector<PageMenuNode> entries;
};

// A point in a web view, in its logical pixels from the view's top-left corner.
struct ViewPoint {
  double x = 0;
  double y = 0;
};

// What a tray icon shows and does.
struct TrayIconState {
  std::string id;                    // the page's name for it, unique among the shell's tray icons
  std::shared_ptr<const Icon> icon;  // an image, shared, or
  std::string icon_name;             // a named icon of the desktop's theme
  std::string tooltip;
  std::string title;
  bool visible = true;
  bool menu_on_left_click = true;  // with a menu: a left click opens it instead of clicking
  std::optional<PageMenu> menu;
};

struct TrayEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kLeave };
  Kind kind = Kind::kClick;
  std::string button;         // kClick: "left", "middle" or "right"
  PhysicalPosition position;  // desktop coordinates, where the host reports them
};

}  // namespace webshell
