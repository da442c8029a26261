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

// A menu item's text with its accelerator after a tab, as Windows right-aligns it.
std::wstring menu_text(std::string_view label, std::optional<std::string_view> accelerator);

}  // namespace webshell::win32
