// The page's scale against the toolkit's font resolution. The engine zooms every page by the
// font resolution over 96 dpi (ignoring a difference of 2 % or less) on top of the zoom level it
// is given, and again whenever the resolution changes. Above 96 dpi that is the desktop's large
// text, which pages should follow. Below it, it shrinks the page under the window's own scale:
// GDK_SCALE=2 GDK_DPI_SCALE=0.5 on a 96-dpi X display (a recipe meant for displays set to 192
// dpi) gives 48 dpi, and the page was drawn at half the size its window is scaled to. The
// toolkit's text can tell that setup from a 192-dpi display no better than the engine can, so
// the rule is one of legibility: a font resolution below 96 dpi never shrinks the page. The
// operator's zoom is applied on top and kept as given: the zoom level the engine is handed makes
// up for the shrinking, so what it draws is the operator's factor at the window's scale.

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

// The engine's own reading: the screen's resolution as the toolkit set it (its font resolution
// with GDK_DPI_SCALE applied), else the toolkit's setting.
double font_resolution() {
  if (GdkScreen* screen = gdk_screen_get_default(); screen != nullptr) {
    if (double dpi = gdk_screen_get_resolution(screen); dpi > 0) {
      return dpi;
    }
  }
  int xft_dpi = 0;
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
    g_object_get(settings, "gtk-xft-dpi", &xft_dpi, nullptr);
  }
  return xft_dpi > 0 ? xft_dpi / 1024.0 : 96.0;
}

// What the engine multiplies the zoom level by, and what the zoom level must be multiplied by
// so that the product never falls below the operator's factor.
double shrink_undone() {
  // The engine ignores 2 % either way; above 96 dpi nothing is undone.
  double scale = font_resolution() / 96.0;
  return scale >= 0.98 ? 1.0 : 1.0 / scale;
}

void on_resolution_changed(GObject*, GParamSpec*, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  for (const auto& label : backend->window_labels()) {
    if (NativeWindow* native = backend->native_window(label)) {
      apply_zoom(*native);
    }
  }
}

}  // namespace

void apply_zoom(NativeWindow& native) {
  webkit_web_view_set_zoom_level(native.view, native.zoom * shrink_undone());
}

void GtkBackend::watch_font_resolution() {
  if (font_resolution_watch_.id != 0) {
    return;
  }
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) {
    return;
  }
  font_resolution_watch_.source.reset(G_OBJECT(g_object_ref(screen)));
  font_resolution_watch_.id =
      g_signal_connect(screen, "notify::resolution", G_CALLBACK(on_resolution_changed), this);
}

SignalWatch::~SignalWatch() {
  if (id != 0) {
    g_signal_handler_disconnect(source.get(), id);
  }
}

}  // namespace webshell::gtk
