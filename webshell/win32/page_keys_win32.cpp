// Alt, F10 and Alt+character from a focused page, turned into the window's menu as
// DefWindowProc turns them when the window itself has the keys.
#include "page_keys_win32.h"

namespace webshell::win32 {

namespace {
bool held(int key) {
  return (GetKeyState(key) & 0x8000) != 0;
}

// The character a key types on the layout in use without Shift, lower case; 0 for a key that
// types none (arrows, function keys) or a dead key.
wchar_t character_of(UINT key) {
  UINT value = MapVirtualKeyW(key, MAPVK_VK_TO_CHAR);
  if (value == 0 || (value & 0x80000000u) != 0 || value < 0x20) {
    return 0;
  }
  auto character = static_cast<wchar_t>(value & 0xFFFF);
  CharLowerBuffW(&character, 1);
  return character;
}
}  // namespace

MenuKeyCommand page_menu_key(MenuKeys& state, const MSG& message) {
  UINT key = static_cast<UINT>(message.wParam);
  bool control = held(VK_CONTROL);
  bool shift = held(VK_SHIFT);
  bool down = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
  if (!down) {
    if (message.message != WM_KEYUP && message.message != WM_SYSKEYUP) {
      return {};
    }
    if (state.pending == 0 || key != state.pending) {
      return {};
    }
    state.pending = 0;
    // The menu bar, its first item selected, as when Alt is released over the window.
    return {.command = SC_KEYMENU};
  }
  if (key == VK_MENU || key == VK_F10) {
    // A held key repeats its press; it stays the one pending.
    state.pending = control || shift ? 0 : key;
    return {};
  }
  state.pending = 0;
  bool alt = (message.lParam & (1 << 29)) != 0 || held(VK_MENU);
  if (!alt || control || key == VK_SHIFT) {
    return {};
  }
  if (key == VK_F4) {
    return {.command = SC_CLOSE};
  }
  wchar_t character = character_of(key);
  if (character == 0) {
    return {};
  }
  return {.command = SC_KEYMENU, .argument = character};
}

}  // namespace webshell::win32
