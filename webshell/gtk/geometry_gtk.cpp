// Window geometry and state: what the window-state plug-in reads and restores.

#include <cmath>

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

constexpr auto kNoWindowPosition =
    "the window position is not available on this display server: it does not tell "
    "applications where their windows are";

int scale_of(NativeWindow* native) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(native->window));
}

GdkWindowState state_of(NativeWindow* native) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(native->window));
  return window != nullptr ? gdk_window_get_state(window) : static_cast<GdkWindowState>(0);
}

// Whether the window manager has hidden the window, as the server says now. GDK learns of it
// only when it reaches the property change in its queue, but the window manager starts moving
// the frame (its minimize animation) at once, so a move read in between would pass for the
// window's place.
bool hidden_now(NativeWindow* native) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(native->window));
  if (window == nullptr) {
    return false;
  }
  GdkAtom type = GDK_NONE;
  int format = 0;
  int length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_STATE"),
                        gdk_atom_intern_static_string("ATOM"), 0, 64, FALSE, &type, &format,
                        &length, &data)) {
    return false;
  }
  GdkAtom hidden = gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN");
  auto* atoms = reinterpret_cast<GdkAtom*>(data);
  bool found = false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(length) / sizeof(GdkAtom); ++i) {
    found = found || atoms[i] == hidden;
  }
  g_free(data);
  return found;
}

}  // namespace

Result<PhysicalPosition> GtkBackend::outer_position(std::string_view label) {
  // GTK answers a Wayland client with numbers of its own making: say so instead.
  if (has_window(label) && !can_position_windows()) {
    return fail(kNoWindowPosition);
  }
  return with_window(label, [&](NativeWindow& native) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(native.window, &x, &y);
    int scale = scale_of(&native);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<> GtkBackend::set_outer_position(std::string_view label, PhysicalPosition position) {
  return with_window(label, [&](NativeWindow& native) {
    int scale = scale_of(&native);
    gtk_window_move(native.window, position.x / scale, position.y / scale);
  });
}

Result<> GtkBackend::set_inner_size(std::string_view label, PhysicalSize size) {
  return with_window(label, [&](NativeWindow& native) {
    int scale = scale_of(&native);
    int width = std::max(1, static_cast<int>(size.width) / scale);
    int height = std::max(1, static_cast<int>(size.height) / scale);
    // Before the window is mapped a resize would be overridden by the default size.
    gtk_window_set_default_size(native.window, width, height);
    gtk_window_resize(native.window, width, height);
  });
}

Result<bool> GtkBackend::is_maximized(std::string_view label) {
  return with_window(
      label, [&](NativeWindow& native) { return gtk_window_is_maximized(native.window) != FALSE; });
}

Result<bool> GtkBackend::is_minimized(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    return (state_of(&native) & GDK_WINDOW_STATE_ICONIFIED) != 0 || hidden_now(&native);
  });
}

Result<bool> GtkBackend::is_visible(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    return gtk_widget_get_visible(GTK_WIDGET(native.window)) != FALSE;
  });
}

Result<bool> GtkBackend::is_decorated(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    return gtk_window_get_decorated(native.window) != FALSE;
  });
}

Result<bool> GtkBackend::is_fullscreen(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    return (state_of(&native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

Result<bool> GtkBackend::is_maximizable(std::string_view label) {
  return with_window(
      label, [&](NativeWindow& native) { return native.options.maximize == WindowButton::kShown; });
}

Result<PhysicalBounds> GtkBackend::webview_bounds(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    // The menu bar is packed above the view inside the window, so the view's corner is found
    // through the toolkit rather than assumed.
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(native.view), GTK_WIDGET(native.window), 0, 0, &x,
                                     &y);
    int scale = scale_of(&native);
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(native.view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(native.view));
    return PhysicalBounds{{x * scale, y * scale},
                          {static_cast<std::uint32_t>(std::max(width, 0) * scale),
                           static_cast<std::uint32_t>(std::max(height, 0) * scale)}};
  });
}

Result<> GtkBackend::set_maximized(std::string_view label, bool maximized) {
  return with_window(label, [&](NativeWindow& native) {
    if (maximized) {
      gtk_window_maximize(native.window);
    } else {
      gtk_window_unmaximize(native.window);
    }
  });
}

Result<> GtkBackend::set_decorated(std::string_view label, bool decorated) {
  return with_window(label, [&](NativeWindow& native) {
    gtk_window_set_decorated(native.window, decorated ? TRUE : FALSE);
  });
}

Result<> GtkBackend::set_fullscreen(std::string_view label, bool fullscreen) {
  return with_window(label, [&](NativeWindow& native) {
    if (fullscreen) {
      gtk_window_fullscreen(native.window);
    } else {
      gtk_window_unfullscreen(native.window);
    }
  });
}

std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> result;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return result;
  }
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    result.push_back({.position = {area.x * scale, area.y * scale},
                      .size = {static_cast<std::uint32_t>(area.width * scale),
                               static_cast<std::uint32_t>(area.height * scale)},
                      .scale_factor = static_cast<double>(scale)});
  }
  return result;
}

bool GtkBackend::can_position_windows() {
  // Wayland compositors place windows themselves; X11 lets the application ask.
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
}

}  // namespace webshell::gtk
