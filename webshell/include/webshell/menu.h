#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

// Items whose label, key and action belong to the platform. Where a platform has no such item
// (Hide Others outside macOS, say) its backend leaves it out.
enum class StandardItem {
  kAbout,
  kHide,
  kHideOthers,
  kShowAll,
  kQuit,
  kCloseWindow,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kMinimize,
  kMaximize,
};

struct MenuItem {
  enum class Kind { kText, kSeparator, kStandard };
  Kind kind = Kind::kText;
  std::string id;     // kText: reported to the menu handler
  std::string label;  // kText
  // kText: "Modifier+...+Key". Modifiers: CmdOrCtrl (Command on macOS, Control elsewhere),
  // Ctrl, Alt, Shift. Key: one character as typed without Shift (",", "O", "=", "/"), or a
  // name: Plus, NumpadAdd, NumpadSubtract, Numpad0 to Numpad9. E.g. "CmdOrCtrl+Shift+/".
  std::optional<std::string> accelerator;
  // kText: further keys for the same item, not shown in the menu (a keypad twin, say).
  std::vector<std::string> extra_accelerators;
  bool enabled = true;
  // kText: the character of the label that keyboard users type with Alt (its first
  // occurrence, matched exactly); platforms that mark mnemonics underline it. Empty: none.
  std::string mnemonic;
  StandardItem standard = StandardItem::kAbout;  // kStandard
  std::string about_name;                        // kStandard kAbout
  std::string about_version;                     // kStandard kAbout

  static MenuItem text(std::string id,
                       std::string label,
                       std::optional<std::string> accelerator = std::nullopt) {
    MenuItem item;
    item.id = std::move(id);
    item.label = std::move(label);
    item.accelerator = std::move(accelerator);
    return item;
  }
  static MenuItem separator() {
    MenuItem item;
    item.kind = Kind::kSeparator;
    return item;
  }
  static MenuItem standard_item(StandardItem which) {
    MenuItem item;
    item.kind = Kind::kStandard;
    item.standard = which;
    return item;
  }
  static MenuItem about(std::string name, std::string version) {
    MenuItem item = standard_item(StandardItem::kAbout);
    item.about_name = std::move(name);
    item.about_version = std::move(version);
    return item;
  }
};

struct Submenu {
  std::string label;
  std::string mnemonic;  // as MenuItem::mnemonic
  std::vector<MenuItem> items;
  bool enabled = true;
};

// A menu bar: its submenus in display order.
struct Menu {
  std::vector<Submenu> submenus;
};

// Receives the identifier of every activated text item.
using MenuHandler = std::function<void(const std::string& id)>;

}  // namespace webshell
