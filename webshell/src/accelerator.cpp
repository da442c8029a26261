/*
 * Parses accelerator text such as CmdOrCtrl+Shift+K into modifier bits and one key. It also checks
 * that page shortcuts carry a command modifier and finds which menu item already uses a
 * combination. Tokens before the last '+' are modifiers. A single printable key is upper-cased
 * and, under Shift, replaced by its shifted US symbol, so equal presses compare equal. Collision
 * checks reparse each candidate string and compare the parsed results, so text that cannot be
 * parsed never collides.
 */
#include "webshell/accelerator.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace webshell {

namespace {

constexpr auto kUnreadable =
    "the accelerator {} cannot be read: write modifiers (CmdOrCtrl, Ctrl, Alt, Shift) and one "
    "key joined by +, as in CmdOrCtrl+Shift+K";
constexpr auto kBare =
    "the accelerator {} needs CmdOrCtrl, Ctrl or Alt: without one it would take the key from "
    "every text field";

// Where the platform's primary modifier is Control, Ctrl and CmdOrCtrl are the same keys.
#if defined(__APPLE__)
constexpr bool kPrimaryIsControl = false;
#else
// With the same bit for both, Ctrl+Q and CmdOrCtrl+Q compare equal.
constexpr bool kPrimaryIsControl = true;
#endif

constexpr std::string_view kNamedKeys[] = {
    "Space",        "Tab",           "Enter", "Escape",    "Backspace",      "Delete",
    "Insert",       "Home",          "End",   "PageUp",    "PageDown",       "Up",
    "Down",         "Left",          "Right", "NumpadAdd", "NumpadSubtract", "NumpadMultiply",
    "NumpadDivide", "NumpadDecimal",
};

// Accepts F1 to F24; F0, F05 and F25 are rejected.
bool function_key(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') {
    return false;
  }
  int number = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 24 && key[1] != '0';
}

// Matches only Numpad0 through Numpad9.
bool numpad_digit(std::string_view key) {
  return key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9';
}

bool named_key(std::string_view key) {
  return std::ranges::find(kNamedKeys, key) != std::end(kNamedKeys) || function_key(key) ||
         numpad_digit(key);
}

// The US layout's shifted symbols: what a press with Shift produces.
constexpr std::string_view kUnshifted = "`1234567890-=[]\\;',./";
// kShifted[i] is the shifted form of kUnshifted[i], so both strings must keep the same length and
// order.
constexpr std::string_view kShifted = "~!@#$%^&*()_+{}|:\"<>?";

struct StandardKey {
  StandardItem item;
  std::string_view label;
  std::string_view accelerator;
};
constexpr StandardKey kStandardKeys[] = {
    {StandardItem::kQuit, "Quit", "CmdOrCtrl+Q"},
    {StandardItem::kCloseWindow, "Close Window", "CmdOrCtrl+W"},
};

bool collides(std::string_view accelerator, const KeyCombination& keys) {
  auto parsed = parse_accelerator(accelerator);
  return parsed && *parsed == keys;
}

}  // namespace

// For example, "Ctrl++" splits at the first '+' into Ctrl, and the remaining "+" is the key.
// "Plus" is another way to write it.
Result<KeyCombination> parse_accelerator(std::string_view text) {
  auto bad = [&] { return fail(fmt::format(kUnreadable, text)); };
  KeyCombination keys;
  std::string_view rest = text;
  // Every "+" but a last one standing alone separates a modifier from what follows.
  for (auto plus = rest.find('+'); plus != std::string_view::npos && plus + 1 < rest.size();
       plus = rest.find('+')) {
    std::string_view token = rest.substr(0, plus);
    std::uint8_t modifier = 0;
    if (token == "CmdOrCtrl") {
      modifier = KeyCombination::kPrimary;
    } else if (token == "Ctrl") {
      modifier = kPrimaryIsControl ? KeyCombination::kPrimary : KeyCombination::kControl;
    } else if (token == "Alt") {
      modifier = KeyCombination::kAlt;
    } else if (token == "Shift") {
      modifier = KeyCombination::kShift;
    } else {
      return bad();
    }
    // A repeated modifier, as in Shift+Shift+A, is rejected.
    if ((keys.modifiers & modifier) != 0) {
      return bad();
    }
    keys.modifiers |= modifier;
    rest.remove_prefix(plus + 1);
  }
  if (rest.empty()) {
    return bad();
  }
  if (rest == "Plus") {
    rest = "+";
  }
  if (rest.size() == 1) {
    auto c = static_cast<unsigned char>(rest[0]);
    // Space, control characters and non-ASCII bytes are rejected; a space key must be written
    // Space.
    if (c <= ' ' || c >= 0x7f) {
      return bad();
    }
    char key = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // Shift+1 becomes key "!" with Shift cleared. Letters keep Shift: Shift+a stays Shift with key
    // A.
    if (auto at = kUnshifted.find(key);
        at != std::string_view::npos && (keys.modifiers & KeyCombination::kShift) != 0) {
      key = kShifted[at];
      keys.modifiers &= static_cast<std::uint8_t>(~KeyCombination::kShift);
    }
    keys.key = std::string(1, key);
    return keys;
  }
  // Longer keys must match a known name exactly, case included.
  if (!named_key(rest)) {
    return bad();
  }
  keys.key = std::string(rest);
  return keys;
}

// Without Primary, Control or Alt, only a function key passes: Shift+F5 is accepted, Shift+K is
// not.
Result<> check_page_accelerator(std::string_view text, const KeyCombination& keys) {
  constexpr std::uint8_t kCommandModifiers =
      KeyCombination::kPrimary | KeyCombination::kControl | KeyCombination::kAlt;
  if ((keys.modifiers & kCommandModifiers) == 0 && !function_key(keys.key)) {
    return fail(fmt::format(kBare, text));
  }
  return {};
}

std::optional<std::string_view> standard_item_accelerator(StandardItem item) {
  for (const auto& standard : kStandardKeys) {
    if (standard.item == item) {
      return standard.accelerator;
    }
  }
  return std::nullopt;
}

// Returns the label of the first item, in menu order, whose accelerator parses to keys. Standard
// items are checked against their fixed accelerator and report the standard label. Item kinds
// other than standard and text are skipped.
std::optional<std::string> accelerator_owner(const Menu& menu, const KeyCombination& keys) {
  for (const auto& submenu : menu.submenus) {
    for (const auto& item : submenu.items) {
      if (item.kind == MenuItem::Kind::kStandard) {
        for (const auto& standard : kStandardKeys) {
          if (standard.item == item.standard && collides(standard.accelerator, keys)) {
            return std::string(standard.label);
          }
        }
        continue;
      }
      if (item.kind != MenuItem::Kind::kText) {
        continue;
      }
      bool taken = item.accelerator && collides(*item.accelerator, keys);
      for (const auto& extra : item.extra_accelerators) {
        taken = taken || collides(extra, keys);
      }
      if (taken) {
        return item.label;
      }
    }
  }
  return std::nullopt;
}

}  // namespace webshell
