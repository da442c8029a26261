#pragma once

// The menu keys of a window whose page has the keyboard. A focused web view takes the keys
// into the engine, so the window's DefWindowProc never sees Alt, F10 or Alt+letter; the engine
// offers them to the host instead (WebViewHost::web_view_key), and this finds what
// DefWindowProc would do with them: the system command that opens the menu.

#include <windows.h>

namespace webshell::win32 {

// What one window remembers between key events: the menu key (Alt or F10) pressed with no
// other key since, which opens the menu bar when it is released.
struct MenuKeys {
  UINT pending = 0;
};

// The system command a menu key asks of its window (SC_KEYMENU with the mnemonic's character,
// or 0 for the bar itself; SC_CLOSE); command 0: the key is not a menu key.
struct MenuKeyCommand {
  WPARAM command = 0;
  LPARAM argument = 0;
};

// For a key event (WM_KEYDOWN, WM_SYSKEYDOWN, WM_KEYUP or WM_SYSKEYUP as the window would have
// had it; Ctrl and Shift read from the thread's key state, Alt also from the message) that no
// accelerator took: Alt or F10 released alone opens the menu bar (SC_KEYMENU), Alt+character
// the menu with that mnemonic (Alt+Space the window menu), Alt+F4 closes the window
// (SC_CLOSE). A command asked for means the shell takes the key and the page must not see it.
// Ctrl+Alt is AltGr (typing), Shift+F10 the page's context menu, Alt with an arrow or a
// function key the page's.
MenuKeyCommand page_menu_key(MenuKeys& state, const MSG& message);

}  // namespace webshell::win32
