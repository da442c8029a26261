// Tray icons: Shell_NotifyIconW (version 4), one icon id per key, their messages sent to the
// backend's message window. A click or the keyboard opens the icon's menu (selection only when
// the page asked for that) or reaches the page as a tray event; after Explorer restarts
// ("TaskbarCreated") every icon is added again.

#include <windowsx.h>

#include <fmt/format.h>

#include "backend_win32.h"
#include "text_win32.h"
#include "tray_icon_win32.h"

namespace webshell::win32 {

Result<> Win32Backend::set_tray_icon(std::uint64_t key, const TrayIconState& state) {
  if (message_window_ == nullptr) {
    return fail("tray icons can be shown only while the event loop runs");
  }
  if (auto it = trays_.find(key); it != trays_.end()) {
    return it->second->set(state);
  }
  // Ids are small and stable per key; the shell reports by key.
  UINT id = 1;
  for (const auto& [existing, tray] : trays_) {
    id = std::max(id, tray->id() + 1);
  }
  auto tray = std::make_unique<TrayIcon>(*this, key, id);
  if (auto made = tray->set(state); !made) {
    return made;
  }
  trays_.emplace(key, std::move(tray));
  return {};
}

void Win32Backend::remove_tray_icon(std::uint64_t key) {
  trays_.erase(key);
}

Result<bool> Win32Backend::tray_icon_hosted(std::uint64_t key) {
  auto it = trays_.find(key);
  if (it == trays_.end()) {
    return fail(fmt::format("tray icon {} not found", key));
  }
  return it->second->hosted();
}

void Win32Backend::update_tray_menus(const PageMenu& menu) {
  for (auto& [key, tray] : trays_) {
    tray->update_menu(menu);
  }
}

void Win32Backend::readd_tray_icons() {
  for (auto& [key, tray] : trays_) {
    tray->readd();
  }
}

void Win32Backend::on_tray_message(WPARAM w, LPARAM l) {
  // Version 4: the event and the icon's id in lParam, the icon's place on the desktop in
  // wParam. A tray that refused version 4 sends the older layout: the id in wParam, the mouse
  // message in lParam.
  TrayIcon* tray = nullptr;
  UINT event_message = 0;
  POINT at{};
  for (auto& [key, candidate] : trays_) {
    if (candidate->version4() && candidate->id() == HIWORD(l)) {
      tray = candidate.get();
      event_message = LOWORD(l);
      at = {GET_X_LPARAM(w), GET_Y_LPARAM(w)};
    } else if (!candidate->version4() && candidate->id() == static_cast<UINT>(w)) {
      tray = candidate.get();
      event_message = static_cast<UINT>(l);
      GetCursorPos(&at);
    }
  }
  if (tray == nullptr) {
    return;
  }
  std::uint64_t key = tray->key();
  TrayEvent event;
  event.position = {at.x, at.y};
  auto open_menu = [this, tray, at] {
    PageMenu menu = *tray->state().menu;
    post([this, menu, at] { track_popup(message_window_, nullptr, menu, at); });
  };
  switch (event_message) {
    // Selection: a left click (NIN_SELECT, or WM_LBUTTONUP from an older tray) or Enter and
    // Space on the icon (NIN_KEYSELECT), which the operator means as the same choice.
    case NIN_SELECT:
    case NIN_KEYSELECT:
    case WM_LBUTTONUP:
      if (event_message == WM_LBUTTONUP && tray->version4()) {
        return;  // NIN_SELECT follows it
      }
      if (tray->state().menu && tray->state().menu_on_left_click) {
        open_menu();
        return;
      }
      event.button = "left";
      break;
    // The icon's menu: a right click or the context-menu key (WM_CONTEXTMENU), or
    // WM_RBUTTONUP from an older tray.
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP:
      if (event_message == WM_RBUTTONUP && tray->version4()) {
        return;  // WM_CONTEXTMENU follows it
      }
      if (tray->state().menu) {
        open_menu();
        return;
      }
      event.button = "right";
      break;
    case WM_MBUTTONUP:
      event.button = "middle";
      break;
    case WM_LBUTTONDBLCLK:
      event.kind = TrayEvent::Kind::kDoubleClick;
      event.button = "left";
      break;
    default:
      return;
  }
  host_->backend_tray_event(key, event);
}

}  // namespace webshell::win32
