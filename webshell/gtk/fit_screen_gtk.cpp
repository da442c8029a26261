// Windows start on-screen: where the monitor's work area is smaller than a window's declared
// size, the window starts at the largest size that fits (never below its minimum). The size is
// fitted before the window is shown; once the window manager has framed it, the frame is
// fitted too.

#include <algorithm>
#include <cmath>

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

}  // namespace

void GtkBackend::fit_default_size(NativeWindow* native) {
  auto area = work_area(native->window);
  if (!area) {
    return;
  }
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(native->window, &width, &height);
  int min_width = 0;
  int min_height = 0;
  if (native->options.min_inner_size) {
    min_width = static_cast<int>(std::lround(native->options.min_inner_size->width));
    min_height = static_cast<int>(std::lround(native->options.min_inner_size->height));
  }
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
  int border_width = frame.width - width;
  int border_height = frame.height - height;
  int min_width = 0;
  int min_height = 0;
  if (native->options.min_inner_size) {
    min_width = static_cast<int>(std::lround(native->options.min_inner_size->width));
    min_height = static_cast<int>(std::lround(native->options.min_inner_size->height));
  }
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
