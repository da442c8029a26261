// Windows start on-screen, fitted by the layer's arithmetic (work_area.h) in the toolkit's
// logical pixels. The size is fitted before the window is shown; once the window manager has
// framed it, the frame is fitted too.

#include <algorithm>
#include <cmath>

#include "backend_gtk.h"
#include "webshell/work_area.h"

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

ScreenRect rect_of(const GdkRectangle& area) {
  return {area.x, area.y, area.width, area.height};
}

// The declared minimum inner size, 0 x 0 for none.
ScreenSize declared_minimum(const NativeWindow& native) {
  if (!native.options.min_inner_size) {
    return {};
  }
  return {static_cast<int>(std::lround(native.options.min_inner_size->width)),
          static_cast<int>(std::lround(native.options.min_inner_size->height))};
}

void set_minimum(NativeWindow& native, ScreenSize minimum) {
  if (!native.options.min_inner_size) {
    return;
  }
  GdkGeometry hints{};
  hints.min_width = minimum.width;
  hints.min_height = minimum.height;
  gtk_window_set_geometry_hints(native.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

}  // namespace

void GtkBackend::fit_default_size(NativeWindow* native) {
  auto area = work_area(native->window);
  if (!area) {
    set_minimum(*native, declared_minimum(*native));
    return;
  }
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(native->window, &width, &height);
  auto fit = fit_to_work_area({area->x, area->y, width, height}, {}, declared_minimum(*native),
                              rect_of(*area));
  set_minimum(*native, fit.minimum);
  gtk_window_set_default_size(native->window, fit.inner.width, fit.inner.height);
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
  ScreenSize border{frame.width - width + slack, frame.height - height + slack};
  auto fit = fit_to_work_area({frame.x, frame.y, width + border.width, height + border.height},
                              border, declared_minimum(*native), rect_of(*area));
  set_minimum(*native, fit.minimum);
  if (fit.inner.width != width || fit.inner.height != height) {
    gtk_window_resize(native->window, fit.inner.width, fit.inner.height);
  }
  if (fit.frame.x != frame.x || fit.frame.y != frame.y) {
    gtk_window_move(native->window, fit.frame.x, fit.frame.y);
  }
}

}  // namespace webshell::gtk
