#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/error.h"
#include "webshell/menu.h"

namespace webshell {

// A key combination as a comparable value. Written in the menus' notation:
// "Modifier+...+Key" with the modifiers CmdOrCtrl, Ctrl, Alt and Shift, and a key that is one
// character as typed without Shift (",", "O", "=", "/") or a name (Plus, Space, Tab, Enter,
// Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right, F1 to
// F24, NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, Numpad0 to
// Numpad9).
struct KeyCombination {
  enum Modifier : std::uint8_t { kPrimary = 1, kControl = 2, kAlt = 4, kShift = 8 };
  std::uint8_t modifiers = 0;
  // Upper-case letter, digit, symbol or key name. A symbol reached with Shift is stored as the
  // symbol itself without Shift ("Shift+/" is "?"), since that is the key a press produces.
  std::string key;
  bool operator==(const KeyCombination&) const = default;
};

// Reads an accelerator; refuses text that is not in the notation with a sentence quoting it.
Result<KeyCombination> parse_accelerator(std::string_view text);

// Whether a page may bind the combination at all: keys that typing produces (letters, digits,
// symbols, Space, Enter...) need CmdOrCtrl, Ctrl or Alt, or every keystroke in a page's text
// field would trigger the item. Function keys may stand alone.
Result<> check_page_accelerator(std::string_view text, const KeyCombination& keys);

// The accelerator the platform gives a standard item, in the same notation; none for most.
std::optional<std::string_view> standard_item_accelerator(StandardItem item);

// The label of the application menu's item that already uses these keys, if any: its own
// accelerators, its further keys and the standard items' keys.
std::optional<std::string> accelerator_owner(const Menu& menu, const KeyCombination& keys);

}  // namespace webshell
