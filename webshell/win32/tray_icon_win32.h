#pragma once

// One tray icon of the backend: its Shell_NotifyIconW record, kept so that it can be changed,
// hidden, shown again and added again after Explorer restarts.

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "backend_win32.h"
#include "text_win32.h"

namespace webshell::win32 {

class TrayIcon {
 public:
  TrayIcon(Win32Backend& backend, std::uint64_t key, UINT id) : key_(key) {
    data_.cbSize = sizeof(data_);
    data_.hWnd = backend.message_window();
    data_.uID = id;
    data_.uCallbackMessage = kTrayMessage;
  }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon() {
    if (added_) {
      Shell_NotifyIconW(NIM_DELETE, &data_);
    }
    if (icon_ != nullptr) {
      DestroyIcon(icon_);
    }
  }

  Result<> set(const TrayIconState& state) {
    state_ = state;
    HICON icon = state.icon ? icon_from_pixels(*state.icon) : nullptr;
    if (icon == nullptr) {
      // A named icon of a desktop theme means nothing here: the application's own icon.
      icon = CopyIcon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512)));
    }
    if (icon == nullptr) {
      icon = CopyIcon(LoadIconW(nullptr, IDI_APPLICATION));
    }
    if (icon_ != nullptr) {
      DestroyIcon(icon_);
    }
    icon_ = icon;
    data_.hIcon = icon_;
    data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    std::wstring tip = to_wide(state.tooltip.empty() ? state.title : state.tooltip);
    tip.resize(std::min<std::size_t>(tip.size(), std::size(data_.szTip) - 1));
    std::fill(std::begin(data_.szTip), std::end(data_.szTip), L'\0');
    std::copy(tip.begin(), tip.end(), data_.szTip);
    return apply();
  }

  Result<> apply() {
    if (!state_.visible) {
      if (added_) {
        Shell_NotifyIconW(NIM_DELETE, &data_);
        added_ = false;
      }
      return {};
    }
    if (added_ && Shell_NotifyIconW(NIM_MODIFY, &data_)) {
      return {};
    }
    if (!Shell_NotifyIconW(NIM_ADD, &data_)) {
      added_ = false;
      return fail("the system tray did not take the icon (is a taskbar running?)");
    }
    added_ = true;
    // Version 4 reports keyboard selection (NIN_KEYSELECT) and the context-menu key, and
    // where the icon is; it is asked for after every add, as the version is the icon's own.
    data_.uVersion = NOTIFYICON_VERSION_4;
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data_) != FALSE;
    return {};
  }

  void readd() {
    added_ = false;
    (void)apply();
  }

  bool hosted() const { return added_; }
  const TrayIconState& state() const { return state_; }
  std::uint64_t key() const { return key_; }
  UINT id() const { return data_.uID; }
  // Whether the tray speaks version 4 to this icon: its messages carry the event in the low
  // word of lParam, the icon's id in the high word and the icon's place in wParam.
  bool version4() const { return version4_; }
  void update_menu(const PageMenu& menu) {
    if (state_.menu && state_.menu->key == menu.key) {
      state_.menu = menu;
    }
  }

 private:
  std::uint64_t key_;
  NOTIFYICONDATAW data_{};
  HICON icon_ = nullptr;
  TrayIconState state_;
  bool added_ = false;
  bool version4_ = false;
};

}  // namespace webshell::win32
