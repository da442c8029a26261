// Tray icons: Shell_NotifyIconW, one icon id per key, their messages sent to the backend's
// message window. A click opens the icon's menu (left click only when the page asked for that)
// or reaches the page as a tray event; after Explorer restarts ("TaskbarCreated") every icon
// is added again.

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
  TrayIcon* tray = nullptr;
  for (auto& [key, candidate] : trays_) {
    if (candidate->id() == static_cast<UINT>(w)) {
      tray = candidate.get();
    }
  }
  if (tray == nullptr) {
    return;
  }
  POINT at{};
  GetCursorPos(&at);
  std::uint64_t key = tray->key();
  TrayEvent event;
  event.position = {at.x, at.y};
  switch (static_cast<UINT>(l)) {
    case WM_LBUTTONUP:
      if (tray->state().menu && tray->state().menu_on_left_click) {
        PageMenu menu = *tray->state().menu;
        post([this, menu, at] { track_popup(message_window_, nullptr, menu, at); });
        return;
      }
      event.button = "left";
      break;
    case WM_RBUTTONUP:
      if (tray->state().menu) {
        PageMenu menu = *tray->state().menu;
        post([this, menu, at] { track_popup(message_window_, nullptr, menu, at); });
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
