// Windows: one top-level HWND per label with its view filling the client area (the menu bar is
// in the frame on Windows, so the view starts at the client's corner). Sizes given in logical
// pixels are scaled by the window's DPI; the minimum size is enforced through
// WM_GETMINMAXINFO and follows DPI changes.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backend_win32.h"
#include "text_win32.h"
#include "webshell/assets.h"

namespace webshell::win32 {

namespace {

// The background of dark-mode windows (Windows' own dark window colour).
constexpr COLORREF kDarkBackground = RGB(32, 32, 32);

// Starts from the standard overlapped frame, with child windows clipped, and removes the minimize
// or maximize box only when the options mark that button kHidden.
DWORD window_style(const WindowOptions& options) {
  // The web view's own window is never painted over by a resize of its parent.
  DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  if (options.minimize == WindowButton::kHidden) {
    style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  }
  if (options.maximize == WindowButton::kHidden) {
    style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  }
  return style;
}

// Converts logical pixels to physical pixels at dpi, rounding to the nearest pixel: 800 at 144 DPI
// is 800 × 144 / 96 = 1200, and 101 at 120 DPI is 126.25, which becomes 126.
int scaled(double logical, UINT dpi) {
  return static_cast<int>(std::lround(logical * dpi / USER_DEFAULT_SCREEN_DPI));
}

// The outer size a client area of this size needs, for the window's style, menu and DPI.
SIZE frame_for(HWND hwnd, int width, int height, UINT dpi) {
  // The rectangle starts at the origin with the wanted client size, and AdjustWindowRectExForDpi
  // grows it outward by the frame, caption and menu bar measured at dpi, so its width and height
  // are the outer size. The style and extended style are read from the window itself, so a style
  // just set with SetWindowLongPtrW is measured too.
  RECT rect{0, 0, width, height};
  AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                           GetMenu(hwnd) != nullptr ? TRUE : FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// A negative extent is clamped to zero before the cast, so a degenerate rectangle reads as 0
// instead of wrapping to a huge unsigned size.
PhysicalSize client_size(HWND hwnd) {
  RECT client{};
  GetClientRect(hwnd, &client);
  return {static_cast<std::uint32_t>(std::max<LONG>(0, client.right - client.left)),
          static_cast<std::uint32_t>(std::max<LONG>(0, client.bottom - client.top))};
}

// A built-in value is a path joined onto kBuiltInOrigin; any other kind of address passes through
// unchanged.
std::string address_of(const WindowUrl& url) {
  return url.kind == WindowUrl::Kind::kBuiltIn ? std::string(kBuiltInOrigin) + url.value
                                               : url.value;
}

}  // namespace

// A 32-bit DIB section with premultiplication left to the system: straight alpha is what
// CreateIconIndirect expects of a 32-bit colour bitmap with an alpha channel.
HICON icon_from_pixels(const Icon& icon) {
  // A null icon makes apply_icon leave the window's current icon in place.
  if (!icon.valid()) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  // The screen DC only serves as the reference for CreateDIBSection and is released at once; bits
  // points into the section's own memory.
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) {
    return nullptr;
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  // Reorders each pixel from RGBA to the BGRA layout the masks above describe: a half-transparent
  // red (255, 0, 0, 128) is written as the bytes 0, 0, 255, 128.
  for (std::size_t i = 0; i < std::size_t{icon.width} * icon.height; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  // CreateIconIndirect needs a mask bitmap even when the colour bitmap carries alpha; this one is
  // one bit deep at the icon's size.
  HBITMAP mask =
      CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON result = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps into the icon, so they are deleted here whether or not
  // it succeeded.
  DeleteObject(color);
  DeleteObject(mask);
  return result;
}

// The icon is chosen from the window's own valid option first, then the context's valid default;
// with neither, the window keeps the class icon.
void Win32Backend::apply_icon(NativeWindow& native) {
  const Icon* icon = nullptr;
  if (native.options.icon && native.options.icon->valid()) {
    icon = &*native.options.icon;
  } else if (context_->default_window_icon.valid()) {
    icon = &context_->default_window_icon;
  }
  if (icon == nullptr) {
    return;  // the class's icon: the executable's own
  }
  HICON big = icon_from_pixels(*icon);
  if (big == nullptr) {
    return;
  }
  // The system scales one image for both places; small and big need separate handles.
  HICON small = CopyIcon(big);
  // WM_SETICON returns the icon it replaces. That icon is destroyed only when it is one this code
  // stored earlier, so an icon owned by the class is never destroyed here.
  if (HICON old = reinterpret_cast<HICON>(
          SendMessageW(native.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)));
      old != nullptr && old == native.big_icon) {
    DestroyIcon(old);
  }
  if (HICON old = reinterpret_cast<HICON>(
          SendMessageW(native.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small)));
      old != nullptr && old == native.small_icon) {
    DestroyIcon(old);
  }
  // Kept so that the next apply_icon can destroy these two handles once they are replaced.
  native.big_icon = big;
  native.small_icon = small;
}

// The NativeWindow pointer goes in as lpCreateParams so that window_procedure can attach it at
// WM_NCCREATE. The bool parameter is unused. Position and size are left to the system; size_client
// sets the size afterwards.
Result<std::unique_ptr<NativeWindow>> Win32Backend::make_window(const WindowOptions& options,
                                                                bool) {
  auto native = std::make_unique<NativeWindow>();
  native->backend = this;
  native->label = options.label;
  native->options = options;
  native->requested_url = address_of(options.url);
  HWND hwnd = CreateWindowExW(0, kWindowClass, to_wide(options.title).c_str(),
                              window_style(options), CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, instance_, native.get());
  if (hwnd == nullptr) {
    return fail(fmt::format("could not create the window {}: {}", options.label,
                            error_text(GetLastError())));
  }
  native->hwnd = hwnd;
  // The DPI is read once the window exists, because only then is it placed on a monitor; the view
  // is made after hwnd and dpi are set.
  native->dpi = GetDpiForWindow(hwnd);
  native->view = engine_->create_view(hwnd, options, *native);
  return native;
}

// Sizes the client area to the options' inner size at the window's DPI, keeping the frame's
// corner where the system put it.
static void size_client(NativeWindow& native) {
  // At 144 DPI an inner size of 800 × 600 asks for a 1200 × 900 client area, and frame_for adds
  // the frame around it. SWP_FRAMECHANGED makes the system apply a style set earlier with
  // SetWindowLongPtrW.
  HWND hwnd = native.hwnd;
  SIZE outer = frame_for(hwnd, scaled(native.options.inner_size.width, native.dpi),
                         scaled(native.options.inner_size.height, native.dpi), native.dpi);
  SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

// Makes a window at about:blank for a label ahead of create_window, which reuses it. Nothing is
// made when the label already has a window or a prepared one, or while the loop is not running. A
// failure to make it is dropped silently.
void Win32Backend::prepare_window(std::string_view label) {
  if (prepared_.contains(label) || windows_.contains(label) || !running_) {
    return;
  }
  WindowOptions options;
  options.label = std::string(label);
  options.url = WindowUrl::external("about:blank");
  auto native = make_window(options, false);
  if (native) {
    prepared_.emplace(std::string(label), std::move(*native));
  }
}

void Win32Backend::drop_prepared() {
  // Each node is extracted before its window is destroyed, and clearing GWLP_USERDATA sends the
  // destroy messages to DefWindowProcW. window_destroyed therefore never searches prepared_ while
  // it is being drained. The NativeWindow is freed when the node leaves scope, after
  // DestroyWindow.
  while (!prepared_.empty()) {
    auto node = prepared_.extract(prepared_.begin());
    if (node.mapped()->hwnd != nullptr) {
      SetWindowLongPtrW(node.mapped()->hwnd, GWLP_USERDATA, 0);
      DestroyWindow(node.mapped()->hwnd);
    }
  }
}

// The user data stays set here, so WM_DESTROY still resets the view. WM_NCDESTROY's
// window_destroyed finds nothing because the node was extracted first, and the node keeps the
// NativeWindow alive until the block ends.
void Win32Backend::discard_prepared(std::string_view label) {
  if (auto it = prepared_.find(label); it != prepared_.end()) {
    auto node = prepared_.extract(it);
    DestroyWindow(node.mapped()->hwnd);
  }
}

// The checks run in order: a duplicate label, a built-in path that is not absolute, then a loop
// that is not running. A prepared window for the label is then reused with the new options, style
// and title and sent to the new address; otherwise a new window is made.
Result<> Win32Backend::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label)) {
    return fail(fmt::format("a window labelled {} already exists", options.label));
  }
  // "/index.html" is accepted and "index.html" is refused.
  if (options.url.kind == WindowUrl::Kind::kBuiltIn && !options.url.value.starts_with('/')) {
    return fail(fmt::format("the built-in page {} is not an absolute path", options.url.value));
  }
  if (!running_) {
    return fail("windows can be created only while the event loop runs");
  }
  std::unique_ptr<NativeWindow> native;
  if (auto prepared = prepared_.extract(options.label); !prepared.empty()) {
    native = std::move(prepared.mapped());
    native->options = options;
    native->requested_url = address_of(options.url);
    SetWindowLongPtrW(native->hwnd, GWL_STYLE, window_style(options));
    SetWindowTextW(native->hwnd, to_wide(options.title).c_str());
    native->view->navigate(options.url);
  } else {
    auto made = make_window(options, true);
    if (!made) {
      return std::unexpected(made.error());
    }
    native = std::move(*made);
  }
  // The menu bar is installed before size_client because frame_for counts the menu only when
  // GetMenu finds one; in the other order the client area would come out short by the menu's
  // height.
  apply_icon(*native);
  install_menu_bar(*native);
  size_client(*native);
  fit_to_work_area(*native);

  // The raw pointer and handle are taken before ownership moves into windows_.
  NativeWindow* raw = native.get();
  HWND hwnd = raw->hwnd;
  windows_.emplace(options.label, std::move(native));
  host_->backend_window_created(options.label);
  // A listener of backend_window_created may destroy or replace the window, so it is shown only if
  // the label still maps to this same NativeWindow.
  if (native_window(options.label) == raw) {
    raw->shown = true;
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
    raw->view->set_visible(true);
    raw->view->focus();
    // The size and position recorded after showing are the baseline against which report_geometry
    // reports later changes.
    raw->last_size = client_size(hwnd);
    RECT outer{};
    GetWindowRect(hwnd, &outer);
    raw->last_position = {outer.left, outer.top};
    layout_view(*raw);
  }
  return {};
}

// The view's bounds are the whole client rectangle, starting at (0, 0). There is nothing to lay
// out before the view is made or after WM_DESTROY has reset it.
void Win32Backend::layout_view(NativeWindow& native) {
  if (!native.view) {
    return;
  }
  RECT client{};
  GetClientRect(native.hwnd, &client);
  native.view->set_bounds(client);
}

// Nothing is reported for a window that is not shown or is not the one registered for its label. A
// resize is reported before a move, each only when the value changed and the window is not
// minimized.
void Win32Backend::report_geometry(NativeWindow& native) {
  if (!native.shown || native_window(native.label) != &native) {
    return;
  }
  std::string label = native.label;
  PhysicalSize size = client_size(native.hwnd);
  if (size != native.last_size && !IsIconic(native.hwnd)) {
    native.last_size = size;
    host_->backend_window_event(label, {WindowEvent::Kind::kResized, size});
  }
  // A listener of the resize may have destroyed the window and freed native, so the label copy is
  // looked up again before the position is read.
  NativeWindow* still = native_window(label);
  if (still == nullptr) {
    return;
  }
  RECT outer{};
  GetWindowRect(still->hwnd, &outer);
  PhysicalPosition position{outer.left, outer.top};
  if (position != still->last_position && !IsIconic(still->hwnd)) {
    still->last_position = position;
    WindowEvent moved{WindowEvent::Kind::kMoved};
    moved.position = position;
    host_->backend_window_event(label, moved);
  }
}

// Messages sent before WM_NCCREATE, such as WM_GETMINMAXINFO, find no pointer yet and go to
// DefWindowProcW, as do messages after WM_NCDESTROY clears it.
LRESULT CALLBACK Win32Backend::window_procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* native = reinterpret_cast<NativeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (native == nullptr) {
    return DefWindowProcW(hwnd, message, w, l);
  }
  // make_window sets hwnd only after CreateWindowExW returns.
  if (native->hwnd == nullptr) {
    native->hwnd = hwnd;  // messages sent from inside CreateWindowExW
  }
  return native->backend->on_window_message(*native, message, w, l);
}

LRESULT Win32Backend::on_window_message(NativeWindow& native, UINT message, WPARAM w, LPARAM l) {
  HWND hwnd = native.hwnd;
  switch (message) {
    // The brush is made on first use and kept for the rest of the process. Returning 1 tells the
    // system the background is erased.
    case WM_ERASEBKGND: {
      // What shows before the page paints, and beside it while a resize catches up: the
      // colour of the operator's app mode, not a white flash in dark mode.
      static HBRUSH dark = CreateSolidBrush(kDarkBackground);
      RECT client{};
      GetClientRect(hwnd, &client);
      FillRect(reinterpret_cast<HDC>(w), &client,
               theme_ == Theme::kDark ? dark : GetSysColorBrush(COLOR_WINDOW));
      return 1;
    }
    // The minimum client size is scaled at the window's current DPI and turned into an outer size,
    // and it only raises the system's minimum: 400 × 300 at 120 DPI asks for a 500 × 375 client
    // area plus the frame.
    case WM_GETMINMAXINFO: {
      if (native.options.min_inner_size) {
        UINT dpi = GetDpiForWindow(hwnd);
        SIZE least = frame_for(hwnd, scaled(native.options.min_inner_size->width, dpi),
                               scaled(native.options.min_inner_size->height, dpi), dpi);
        auto* info = reinterpret_cast<MINMAXINFO*>(l);
        info->ptMinTrackSize.x = std::max<LONG>(info->ptMinTrackSize.x, least.cx);
        info->ptMinTrackSize.y = std::max<LONG>(info->ptMinTrackSize.y, least.cy);
      }
      return 0;
    }
    // The view is hidden while the window is minimized or not visible, so a prepared window that
    // is never shown keeps its view hidden.
    case WM_SIZE:
      layout_view(native);
      if (native.view) {
        native.view->set_visible(w != SIZE_MINIMIZED && IsWindowVisible(hwnd));
      }
      report_geometry(native);
      return 0;
    case WM_MOVE:
      if (native.view) {
        native.view->parent_moved();
      }
      report_geometry(native);
      return 0;
    case WM_DPICHANGED: {
      // The new DPI is in HIWORD(w). The window then moves to the rectangle the system suggests,
      // and the scale factor is the DPI over 96, for example 144 / 96 = 1.5.
      native.dpi = HIWORD(w);
      const auto* suggested = reinterpret_cast<const RECT*>(l);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      layout_view(native);
      if (native.shown && native_window(native.label) == &native) {
        WindowEvent changed{WindowEvent::Kind::kScaleFactorChanged, client_size(hwnd)};
        changed.scale_factor = static_cast<double>(native.dpi) / USER_DEFAULT_SCREEN_DPI;
        // last_size takes the size just reported, so a later report_geometry compares against it.
        native.last_size = changed.size;
        host_->backend_window_event(native.label, changed);
      }
      return 0;
    }
    // Focus is passed into the view, except while menu_from_page is set.
    case WM_SETFOCUS:
      if (native.view && !native.menu_from_page) {
        native.view->focus();
      }
      return 0;
    case WM_COMMAND:
      // Control notifications carry the control's HWND in l and fall through to DefWindowProcW.
      if (l == 0) {  // a menu item or an accelerator, not a control
        on_command(&native, LOWORD(w));
        return 0;
      }
      break;
    // Only a registered window tells the close request; prepared windows are not in windows_. The
    // window is destroyed whatever the listener does, and IsWindow guards against a listener that
    // already destroyed it.
    case WM_CLOSE:
      // The close request is told, then the window goes, as with the other platforms.
      if (native_window(native.label) == &native) {
        host_->backend_window_event(native.label, {WindowEvent::Kind::kCloseRequested});
      }
      if (IsWindow(hwnd)) {
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_DESTROY:
      // The view goes while its parent still exists (WebView2 closes its controller here).
      native.view.reset();
      return 0;
    // This is the last message the window gets: clearing the user data routes any later message to
    // DefWindowProcW. window_destroyed may free the NativeWindow, so native is not touched after
    // it.
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      window_destroyed(hwnd);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, w, l);
}

// A prepared window is simply erased, which frees its NativeWindow. A registered one is extracted
// first, so window lookups no longer find it, and it is told as kDestroyed while the node still
// holds it. An open popup menu is ended when the last window goes.
void Win32Backend::window_destroyed(HWND hwnd) {
  for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
    if (it->second->hwnd == hwnd) {
      it->second->hwnd = nullptr;
      prepared_.erase(it);
      return;
    }
  }
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second->hwnd == hwnd) {
      // Forgotten first, so that listeners see it gone.
      std::string label = it->first;
      auto node = windows_.extract(it);
      node.mapped()->hwnd = nullptr;
      if (open_popup_ && windows_.empty()) {
        EndMenu();
      }
      host_->backend_window_event(label, {WindowEvent::Kind::kDestroyed});
      return;
    }
  }
}

bool Win32Backend::has_window(std::string_view label) {
  return windows_.contains(label);
}

// Labels come out in the map's order.
std::vector<std::string> Win32Backend::window_labels() {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) {
    labels.push_back(label);
  }
  return labels;
}

// The view is made visible only if the window is not minimized.
Result<> Win32Backend::show(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    ShowWindow(native.hwnd, SW_SHOW);
    native.view->set_visible(!IsIconic(native.hwnd));
  });
}

Result<> Win32Backend::unminimize(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    if (IsIconic(native.hwnd)) {
      ShowWindow(native.hwnd, SW_RESTORE);
    }
  });
}

Result<> Win32Backend::focus(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    if (!IsWindowVisible(native.hwnd)) {
      ShowWindow(native.hwnd, SW_SHOW);
    }
    SetForegroundWindow(native.hwnd);
    native.view->focus();
  });
}

// The label may belong to a new window by the time the queued call runs, so only the same HWND is
// destroyed.
Result<> Win32Backend::destroy(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    // Queued so the caller (often the page being closed) finishes its call first.
    HWND hwnd = native.hwnd;
    post([this, hwnd, label = std::string(label)] {
      if (NativeWindow* still = native_window(label); still != nullptr && still->hwnd == hwnd) {
        DestroyWindow(hwnd);
      }
    });
  });
}

Result<bool> Win32Backend::is_focused(std::string_view label) {
  return with_window(label,
                     [&](NativeWindow& native) { return GetForegroundWindow() == native.hwnd; });
}

Result<PhysicalSize> Win32Backend::inner_size(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) { return client_size(native.hwnd); });
}

Result<double> Win32Backend::scale_factor(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    return static_cast<double>(GetDpiForWindow(native.hwnd)) / USER_DEFAULT_SCREEN_DPI;
  });
}

// Falls back to the address last asked for when the view reports an empty address.
Result<std::string> Win32Backend::url(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    std::string shown = native.view->url();
    return shown.empty() ? native.requested_url : shown;
  });
}

Result<> Win32Backend::evaluate_script(std::string_view label, std::string_view script) {
  return with_window(label, [&](NativeWindow& native) { native.view->evaluate_script(script); });
}

Result<> Win32Backend::set_zoom(std::string_view label, double factor) {
  // !(factor > 0) also refuses NaN, and isfinite refuses infinity, so 0, -1, NaN and infinity all
  // fail here.
  if (!(factor > 0) || !std::isfinite(factor)) {
    return fail(fmt::format("the zoom factor {} is not a positive number", factor));
  }
  return with_window(label, [&](NativeWindow& native) { native.view->set_zoom(factor); });
}

Result<> Win32Backend::navigate(std::string_view label, const WindowUrl& url) {
  if (url.kind == WindowUrl::Kind::kBuiltIn && !url.value.starts_with('/')) {
    return fail(fmt::format("the built-in page {} is not an absolute path", url.value));
  }
  return with_window(label, [&](NativeWindow& native) {
    // requested_url is updated first so that url() has it to fall back on.
    native.requested_url = address_of(url);
    native.view->navigate(url);
  });
}

Result<> Win32Backend::end_page_process(std::string_view label) {
  return with_window(label, [](NativeWindow& native) { native.view->end_page_process(); });
}

Result<std::string> Win32Backend::title(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    // The buffer leaves room for the terminator and is cut to the count actually copied; a failed
    // read gives 0, an empty title.
    int length = GetWindowTextLengthW(native.hwnd);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    int copied = GetWindowTextW(native.hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(std::max(copied, 0)));
    return to_utf8(text);
  });
}

// This looks the window up directly and returns the view's own Result, instead of going through
// with_window like the methods above.
Result<> Win32Backend::toggle_devtools(std::string_view label) {
  NativeWindow* native = native_window(label);
  if (native == nullptr) {
    return missing_window(label);
  }
  return native->view->toggle_devtools();
}

}  // namespace webshell::win32
