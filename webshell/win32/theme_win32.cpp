// The colour-scheme preference: the user's "app mode" (AppsUseLightTheme); a change arrives as
// WM_SETTINGCHANGE "ImmersiveColorSet" at the message window.

#include "backend_win32.h"

namespace webshell::win32 {

namespace {

Theme read_theme() {
  DWORD light = 1;
  DWORD size = sizeof(light);
  LSTATUS status = RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  // Without the value (older systems, Wine) the system is light.
  return status == ERROR_SUCCESS && light == 0 ? Theme::kDark : Theme::kLight;
}

}  // namespace

Theme Win32Backend::theme() {
  if (!running_) {
    theme_ = read_theme();
  }
  return theme_;
}

void Win32Backend::update_theme() {
  Theme now = read_theme();
  if (now == theme_) {
    return;
  }
  theme_ = now;
  // Repainted in the new background.
  for (const auto& [label, native] : windows_) {
    if (native->hwnd != nullptr) {
      InvalidateRect(native->hwnd, nullptr, TRUE);
    }
  }
  if (started_) {
    host_->backend_theme_changed(now);
  }
}

}  // namespace webshell::win32
