// Geometry and window state in physical pixels and desktop coordinates; monitors and the
// pointer; full screen as a borderless window over its monitor with the old placement kept
// (GetWindowPlacement / SetWindowPlacement); windows fitted into the work area before they
// are first shown.

#include <shellscalingapi.h>

#include <algorithm>

#include "backend_win32.h"
#include "webshell/work_area.h"

namespace webshell::win32 {

namespace {

// Frame bits that full screen strips and that set_decorated adds or removes together; is_decorated
// then tests only the caption part.
constexpr LONG_PTR kFrameStyle = WS_CAPTION | WS_THICKFRAME;

// Describes a monitor by its full rectangle (rcMonitor, taskbar included) and a scale of
// horizontal effective DPI over 96, so 144 DPI gives 1.5; a failed DPI query falls back to 96, a
// scale of 1.0.
Monitor monitor_of(HMONITOR handle) {
  MONITORINFO info{sizeof(info)};
  GetMonitorInfoW(handle, &info);
  UINT dpi_x = USER_DEFAULT_SCREEN_DPI;
  UINT dpi_y = USER_DEFAULT_SCREEN_DPI;
  if (FAILED(GetDpiForMonitor(handle, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) {
    dpi_x = USER_DEFAULT_SCREEN_DPI;
  }
  const RECT& area = info.rcMonitor;
  return {{area.left, area.top},
          {static_cast<std::uint32_t>(area.right - area.left),
           static_cast<std::uint32_t>(area.bottom - area.top)},
          static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI};
}

// Enumeration callback for monitors(): data carries the vector's address, and returning TRUE keeps
// the enumeration going over every monitor.
BOOL CALLBACK collect_monitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<Monitor>*>(data)->push_back(monitor_of(handle));
  return TRUE;
}

}  // namespace

// Takes the frame's rectangle, its border and the smallest client size the window reports, lets
// the shared fit_to_work_area place the frame inside the work area, and applies the result without
// activating the window or changing its z-order.
void Win32Backend::fit_to_work_area(NativeWindow& native) {
  if (native.fitted) {
    return;
  }
  // Marked before any early return, so a failed monitor lookup is not retried on a later call.
  native.fitted = true;
  // The monitor under the pointer, where the window will appear.
  POINT pointer{};
  GetCursorPos(&pointer);
  MONITORINFO info{sizeof(info)};
  if (!GetMonitorInfoW(MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY), &info)) {
    return;
  }
  const RECT& work = info.rcWork;
  RECT outer{};
  RECT inner{};
  GetWindowRect(native.hwnd, &outer);
  GetClientRect(native.hwnd, &inner);
  MINMAXINFO limits{};
  // Asks the window's own procedure for its limits; only ptMinTrackSize is used below.
  SendMessageW(native.hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  auto length = [](LONG from, LONG to) { return static_cast<std::int32_t>(to - from); };
  // Border is frame size minus client size, since the client rectangle starts at 0,0: a frame 1000
  // wide around a client 984 wide gives 16.
  ScreenSize border{length(inner.right, outer.right - outer.left),
                    length(inner.bottom, outer.bottom - outer.top)};
  // The minimum track size counts the frame, so the border comes off it to leave a client minimum,
  // clamped at zero when the border is larger.
  ScreenSize minimum{std::max(0, length(border.width, limits.ptMinTrackSize.x)),
                     std::max(0, length(border.height, limits.ptMinTrackSize.y))};
  auto fit = webshell::fit_to_work_area(
      {static_cast<std::int32_t>(outer.left), static_cast<std::int32_t>(outer.top),
       length(outer.left, outer.right), length(outer.top, outer.bottom)},
      border, minimum,
      {static_cast<std::int32_t>(work.left), static_cast<std::int32_t>(work.top),
       length(work.left, work.right), length(work.top, work.bottom)});
  SetWindowPos(native.hwnd, nullptr, fit.frame.x, fit.frame.y, fit.frame.width, fit.frame.height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

Result<PhysicalPosition> Win32Backend::outer_position(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    RECT outer{};
    GetWindowRect(native.hwnd, &outer);
    return PhysicalPosition{outer.left, outer.top};
  });
}

Result<> Win32Backend::set_outer_position(std::string_view label, PhysicalPosition position) {
  return with_window(label, [&](NativeWindow& native) {
    SetWindowPos(native.hwnd, nullptr, position.x, position.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

Result<> Win32Backend::set_inner_size(std::string_view label, PhysicalSize size) {
  return with_window(label, [&](NativeWindow& native) {
    RECT rect{0, 0, static_cast<LONG>(size.width), static_cast<LONG>(size.height)};
    // Grows the wanted client rectangle by the frame that the window's current style, extended
    // style, menu and DPI add: from {0, 0, 800, 600} left and top turn negative and right and
    // bottom grow, so right minus left is the whole frame's width.
    AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(GetWindowLongPtrW(native.hwnd, GWL_STYLE)),
                             GetMenu(native.hwnd) != nullptr ? TRUE : FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(native.hwnd, GWL_EXSTYLE)),
                             GetDpiForWindow(native.hwnd));
    SetWindowPos(native.hwnd, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

Result<bool> Win32Backend::is_maximized(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) { return IsZoomed(native.hwnd) != FALSE; });
}

Result<bool> Win32Backend::is_minimized(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) { return IsIconic(native.hwnd) != FALSE; });
}

Result<bool> Win32Backend::is_visible(std::string_view label) {
  return with_window(label,
                     [&](NativeWindow& native) { return IsWindowVisible(native.hwnd) != FALSE; });
}

Result<bool> Win32Backend::is_decorated(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    // While full screen the live style has lost its frame, so the style saved on entry, the one
    // that comes back on exit, is reported; WS_CAPTION is two bits and both must be set.
    LONG_PTR style = native.fullscreen ? native.style_before_fullscreen
                                       : GetWindowLongPtrW(native.hwnd, GWL_STYLE);
    return (style & WS_CAPTION) == WS_CAPTION;
  });
}

Result<bool> Win32Backend::is_fullscreen(std::string_view label) {
  // The flag that set_fullscreen keeps; nothing about the window itself is consulted.
  return with_window(label, [&](NativeWindow& native) { return native.fullscreen; });
}

Result<bool> Win32Backend::is_maximizable(std::string_view label) {
  // Follows the option the window was made with, not its current style.
  return with_window(
      label, [&](NativeWindow& native) { return native.options.maximize == WindowButton::kShown; });
}

Result<PhysicalBounds> Win32Backend::webview_bounds(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    // An inverted rectangle yields a zero width or height rather than a wrapped unsigned value.
    RECT view = native.view->bounds();
    return PhysicalBounds{{view.left, view.top},
                          {static_cast<std::uint32_t>(std::max<LONG>(0, view.right - view.left)),
                           static_cast<std::uint32_t>(std::max<LONG>(0, view.bottom - view.top))}};
  });
}

Result<> Win32Backend::set_maximized(std::string_view label, bool maximized) {
  return with_window(label, [&](NativeWindow& native) {
    if (maximized && native.options.maximize == WindowButton::kHidden) {
      return;  // made without the switch: stays as it is
    }
    // SW_RESTORE also brings a minimized window back, so asking for not maximized un-minimizes it
    // too.
    ShowWindow(native.hwnd, maximized ? SW_MAXIMIZE : SW_RESTORE);
  });
}

Result<> Win32Backend::set_decorated(std::string_view label, bool decorated) {
  return with_window(label, [&](NativeWindow& native) {
    LONG_PTR& style_ref = native.style_before_fullscreen;
    LONG_PTR style = native.fullscreen ? style_ref : GetWindowLongPtrW(native.hwnd, GWL_STYLE);
    style = decorated ? (style | kFrameStyle) : (style & ~kFrameStyle);
    if (native.fullscreen) {
      style_ref = style;  // applied when full screen ends
      return;
    }
    SetWindowLongPtrW(native.hwnd, GWL_STYLE, style);
    // SWP_FRAMECHANGED has Windows recompute the non-client area for the new style; without it the
    // changed frame is not laid out.
    SetWindowPos(native.hwnd, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

Result<> Win32Backend::set_fullscreen(std::string_view label, bool fullscreen) {
  return with_window(label, [&](NativeWindow& native) {
    // A repeated request changes nothing, so a second entry cannot overwrite the saved placement
    // and style with the borderless ones.
    if (fullscreen == native.fullscreen) {
      return;
    }
    HWND hwnd = native.hwnd;
    if (fullscreen) {
      // GetWindowPlacement needs the length field set before the call.
      native.before_fullscreen.length = sizeof(WINDOWPLACEMENT);
      // The placement holds the restored rectangle and the show state, so a maximized window comes
      // back maximized when full screen ends.
      GetWindowPlacement(hwnd, &native.before_fullscreen);
      native.style_before_fullscreen = GetWindowLongPtrW(hwnd, GWL_STYLE);
      MONITORINFO info{sizeof(info)};
      GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info);
      native.fullscreen = true;
      SetWindowLongPtrW(hwnd, GWL_STYLE, native.style_before_fullscreen & ~kFrameStyle);
      // The whole nearest monitor is covered, taskbar included, since rcMonitor is used rather
      // than rcWork.
      const RECT& area = info.rcMonitor;
      SetWindowPos(hwnd, HWND_TOP, area.left, area.top, area.right - area.left,
                   area.bottom - area.top, SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
    } else {
      native.fullscreen = false;
      // The saved style goes back before the placement, and the final SWP_FRAMECHANGED then has
      // Windows lay out the restored frame.
      SetWindowLongPtrW(hwnd, GWL_STYLE, native.style_before_fullscreen);
      SetWindowPlacement(hwnd, &native.before_fullscreen);
      SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
    }
  });
}

std::vector<Monitor> Win32Backend::monitors() {
  std::vector<Monitor> found;
  // Collects over the whole desktop in Windows' own order; the list is empty when the enumeration
  // yields nothing.
  EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&found));
  return found;
}

std::optional<Monitor> Win32Backend::primary_monitor() {
  // The primary monitor holds the desktop origin, and MONITOR_DEFAULTTOPRIMARY falls back to it
  // anyway.
  HMONITOR primary = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (primary == nullptr) {
    return std::nullopt;
  }
  return monitor_of(primary);
}

Result<PhysicalPosition> Win32Backend::cursor_position() {
  POINT at{};
  // A failure becomes an error result rather than a zero position.
  if (!GetCursorPos(&at)) {
    return fail("Windows did not tell where the pointer is.");
  }
  return PhysicalPosition{at.x, at.y};
}

Result<PhysicalPosition> Win32Backend::inner_position(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    // The client origin mapped to the screen: the top-left of the area inside the frame, unlike
    // outer_position.
    POINT corner{0, 0};
    ClientToScreen(native.hwnd, &corner);
    return PhysicalPosition{corner.x, corner.y};
  });
}

Result<PhysicalSize> Win32Backend::outer_size(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    RECT outer{};
    GetWindowRect(native.hwnd, &outer);
    return PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(0, outer.right - outer.left)),
                        static_cast<std::uint32_t>(std::max<LONG>(0, outer.bottom - outer.top))};
  });
}

Result<WindowTraits> Win32Backend::traits(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    LONG_PTR style = GetWindowLongPtrW(native.hwnd, GWL_STYLE);
    LONG_PTR extended = GetWindowLongPtrW(native.hwnd, GWL_EXSTYLE);
    WindowTraits traits;
    traits.enabled = IsWindowEnabled(native.hwnd) != FALSE;
    traits.always_on_top = (extended & WS_EX_TOPMOST) != 0;
    traits.maximizable = native.options.maximize == WindowButton::kShown;
    traits.minimizable = native.options.minimize == WindowButton::kShown;
    // Full screen strips WS_THICKFRAME, so the window counts as resizable while full screen
    // whatever the live style says.
    traits.resizable = native.fullscreen || (style & WS_THICKFRAME) != 0;
    return traits;
  });
}

}  // namespace webshell::win32
