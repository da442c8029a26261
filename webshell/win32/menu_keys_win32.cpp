/*
 * Turns accelerator strings and menu labels into their Windows forms: accel_for builds an ACCEL
 * entry from a parsed KeyCombination, key_text writes an accelerator out for display beside a menu
 * item, and marked_label escapes ampersands and places the mnemonic mark. accel_for and key_text
 * share one table of named keys, so both read and show those names alike. accel_for tries the
 * named keys first, then F1 to F24, then numpad digits, then a single character.
 */
#include "menu_keys_win32.h"

#include <array>
#include <utility>

#include "text_win32.h"

namespace webshell::win32 {

namespace {

// Each entry pairs the accelerator's spelling, its virtual-key code and the shorter text shown in
// a menu.
struct NamedKey {
  std::string_view name;
  WORD key;
  std::string_view shown;
};
constexpr NamedKey kNamedKeys[] = {
    {"Space", VK_SPACE, "Space"},
    {"Tab", VK_TAB, "Tab"},
    {"Enter", VK_RETURN, "Enter"},
    {"Escape", VK_ESCAPE, "Esc"},
    {"Backspace", VK_BACK, "Backspace"},
    {"Delete", VK_DELETE, "Del"},
    {"Insert", VK_INSERT, "Ins"},
    {"Home", VK_HOME, "Home"},
    {"End", VK_END, "End"},
    {"PageUp", VK_PRIOR, "PgUp"},
    {"PageDown", VK_NEXT, "PgDn"},
    {"Up", VK_UP, "Up"},
    {"Down", VK_DOWN, "Down"},
    {"Left", VK_LEFT, "Left"},
    {"Right", VK_RIGHT, "Right"},
    {"NumpadAdd", VK_ADD, "Num +"},
    {"NumpadSubtract", VK_SUBTRACT, "Num -"},
    {"NumpadMultiply", VK_MULTIPLY, "Num *"},
    {"NumpadDivide", VK_DIVIDE, "Num /"},
    {"NumpadDecimal", VK_DECIMAL, "Num ."},
};

const NamedKey* named(std::string_view key) {
  for (const auto& entry : kNamedKeys) {
    if (entry.name == key) {
      return &entry;
    }
  }
  return nullptr;
}

// Takes "F" and one or two digits naming 1 to 24: "F12" gives 12, "F01" gives 1, and "F0", "F25"
// or "F1a" give nothing.
std::optional<int> function_number(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') {
    return std::nullopt;
  }
  int number = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 24 ? std::optional(number) : std::nullopt;
}

}  // namespace

std::optional<ACCEL> accel_for(const KeyCombination& keys, WORD command) {
  ACCEL entry{};
  entry.fVirt = FVIRTKEY;
  entry.cmd = command;
  // Primary and Control both become FCONTROL.
  if (keys.modifiers & (KeyCombination::kPrimary | KeyCombination::kControl)) {
    entry.fVirt |= FCONTROL;
  }
  if (keys.modifiers & KeyCombination::kAlt) {
    entry.fVirt |= FALT;
  }
  if (keys.modifiers & KeyCombination::kShift) {
    entry.fVirt |= FSHIFT;
  }
  const std::string& key = keys.key;
  if (const NamedKey* found = named(key)) {
    entry.key = found->key;
    return entry;
  }
  if (auto number = function_number(key)) {
    // The F-key codes are contiguous, so "F5" gives VK_F1 + 4.
    entry.key = static_cast<WORD>(VK_F1 + *number - 1);
    return entry;
  }
  // "Numpad7" gives VK_NUMPAD0 + 7; the numpad operators were already matched by name.
  if (key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9') {
    entry.key = static_cast<WORD>(VK_NUMPAD0 + (key[6] - '0'));
    return entry;
  }
  std::wstring character = to_wide(key == "Plus" ? std::string_view("+") : key);
  if (character.size() != 1) {
    return std::nullopt;
  }
  // Upper-case letters and digits are their own virtual-key codes, so they skip the layout lookup.
  if ((character[0] >= L'A' && character[0] <= L'Z') ||
      (character[0] >= L'0' && character[0] <= L'9')) {
    entry.key = static_cast<WORD>(character[0]);
    return entry;
  }
  // Where this layout has the symbol; with the Shift it needs for it.
  SHORT found = VkKeyScanW(character[0]);
  // The high byte of VkKeyScanW's result is the shift state; any bit but Shift (Ctrl or Alt, as
  // AltGr needs) refuses the key.
  if (found == -1 || (HIBYTE(found) & ~1) != 0) {
    return std::nullopt;
  }
  entry.key = LOBYTE(found);
  if (HIBYTE(found) & 1) {
    entry.fVirt |= FSHIFT;
  }
  return entry;
}

std::string key_text(std::string_view accelerator) {
  std::string text;
  std::string_view rest = accelerator;
  // Every "+" but a last one standing alone separates a modifier from what follows.
  for (auto plus = rest.find('+'); plus != std::string_view::npos && plus + 1 < rest.size();
       plus = rest.find('+')) {
    std::string_view modifier = rest.substr(0, plus);
    text += modifier == "CmdOrCtrl" ? std::string_view("Ctrl") : modifier;
    text += '+';
    rest.remove_prefix(plus + 1);
  }
  if (const NamedKey* found = named(rest)) {
    text += found->shown;
  } else if (rest == "Plus") {
    text += '+';
  } else if (rest.size() == 1 && rest[0] >= 'a' && rest[0] <= 'z') {
    text += static_cast<char>(rest[0] - 'a' + 'A');
  } else {
    text += rest;
  }
  return text;
}

std::string escape_ampersands(std::string_view label) {
  return marked_label(label, {});
}

std::string marked_label(std::string_view label, std::string_view mnemonic) {
  // "&&" is the literal '&', so '&' itself cannot be a mnemonic.
  std::size_t marked =
      mnemonic.empty() || mnemonic == "&" ? std::string_view::npos : label.find(mnemonic);
  std::string escaped;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // With label "Save & Exit" and mnemonic "x", the result is "Save && E&xit".
    if (i == marked) {
      escaped += '&';
    }
    escaped += label[i];
    if (label[i] == '&') {
      escaped += '&';
    }
  }
  return escaped;
}

}  // namespace webshell::win32
