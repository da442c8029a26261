// Windows start on-screen: where the monitor's work area is smaller than a window's declared
// size, the window starts at the largest size that fits. The minimum yields too where the work
// area is smaller still (a small monitor, or a large scale factor: all of this is in the
// toolkit's logical pixels). The size is fitted before the window is shown; once the window
// manager has framed it, the frame is fitted too.

#include <algorithm>
#include <cmath>
#include <utility>

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

// The work area of the monitor a window is on; for a window not yet shown, the one under the
// pointer, else the primary one.
std::optional<GdkRectangle> work_area(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
      shown != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    monitor = gdk_display_get_monitor_at_window(display, shown);
  } else if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (monitor == nullptr) {
    monitor = gdk_display_get_primary_monitor(display);
  }
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) {
    return std::nullopt;
  }
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) {
    return std::nullopt;
  }
  return area;
}

int fitted(int wanted, int available, int minimum) {
  return std::max(std::min(wanted, available), minimum);
}

// The window's minimum inner size within what the work area leaves for it.
std::pair<int, int> minimum_within(const NativeWindow& native,
                                   const std::optional<GdkRectangle>& area,
                                   int border_width,
                                   int border_height) {
  if (!native.options.min_inner_size) {
    return {0, 0};
  }
  int width = static_cast<int>(std::lround(native.options.min_inner_size->width));
  int height = static_cast<int>(std::lround(native.options.min_inner_size->height));
  if (area) {
    width = std::clamp(area->width - border_width, 1, std::max(width, 1));
    height = std::clamp(area->height - border_height, 1, std::max(height, 1));
  }
  return {width, height};
}

void set_minimum(NativeWindow& native, std::pair<int, int> minimum) {
  if (!native.options.min_inner_size) {
    return;
  }
  GdkGeometry hints{};
  hints.min_width = minimum.first;
  hints.min_height = minimum.second;
  gtk_window_set_geometry_hints(native.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

}  // namespace

void GtkBackend::fit_default_size(NativeWindow* native) {
  auto area = work_area(native->window);
  auto [min_width, min_height] = minimum_within(*native, area, 0, 0);
  set_minimum(*native, {min_width, min_height});
  if (!area) {
    return;
  }
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(native->window, &width, &height);
  gtk_window_set_default_size(native->window, fitted(width, area->width, min_width),
                              fitted(height, area->height, min_height));
}

void GtkBackend::fit_frame(NativeWindow* native) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(native->window));
  auto area = work_area(native->window);
  if (gdk_window == nullptr || !area) {
    return;
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  int width = 0;
  int height = 0;
  gtk_window_get_size(native->window, &width, &height);
  if (frame.width <= width && frame.height <= height) {
    return;  // not framed yet: wait for the next configure event
  }
  native->fitted = true;
  // The toolkit gives the frame in logical pixels, rounded down: at a scale above 1 a border of
  // one physical pixel a side reads as nothing. One logical pixel more keeps it on-screen.
  int slack = gtk_widget_get_scale_factor(GTK_WIDGET(native->window)) > 1 ? 1 : 0;
  int border_width = frame.width - width + slack;
  int border_height = frame.height - height + slack;
  auto [min_width, min_height] = minimum_within(*native, area, border_width, border_height);
  set_minimum(*native, {min_width, min_height});
  int new_width = fitted(width, area->width - border_width, min_width);
  int new_height = fitted(height, area->height - border_height, min_height);
  if (new_width != width || new_height != height) {
    gtk_window_resize(native->window, new_width, new_height);
  }
  int frame_width = new_width + border_width;
  int frame_height = new_height + border_height;
  int x = std::clamp(frame.x, area->x, std::max(area->x, area->x + area->width - frame_width));
  int y = std::clamp(frame.y, area->y, std::max(area->y, area->y + area->height - frame_height));
  if (x != frame.x || y != frame.y) {
    gtk_window_move(native->window, x, y);
  }
}

}  // namespace webshell::gtk
