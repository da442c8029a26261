#pragma once

// Keys and labels of menus, in Windows' terms.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "webshell/accelerator.h"

namespace webshell::win32 {

// The accelerator-table entry for the keys, on the keyboard layout in use: a character key is
// found where the layout has it (with Shift if the layout needs Shift for it). Empty when no
// key of the layout produces it.
std::optional<ACCEL> accel_for(const KeyCombination& keys, WORD command);

// The keys as Windows writes them beside a menu item, in the order the accelerator names
// them: "CmdOrCtrl+Shift+/" is "Ctrl+Shift+/". For an accelerator parse_accelerator reads.
std::string key_text(std::string_view accelerator);

// A label shown literally: '&' would mark a mnemonic.
std::string escape_ampersands(std::string_view label);

// A label shown literally with its mnemonic marked, as Alt and the character open or choose
// it: the first occurrence of the mnemonic (matched exactly, as the menu model defines it) gets
// the '&' before it and every '&' of the label is doubled. No mark where the label lacks it.
std::string marked_label(std::string_view label, std::string_view mnemonic);

// A menu item's text with its mnemonic marked and its accelerator after a tab, as Windows
// right-aligns it.
std::wstring menu_text(std::string_view label,
                       std::optional<std::string_view> accelerator,
                       std::string_view mnemonic = {});

}  // namespace webshell::win32
