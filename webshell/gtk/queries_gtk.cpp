// What pages may read beyond the basic window operations: content-area corner, frame size,
// window switches, the primary monitor, the pointer, the colour scheme, the web inspector,
// decoded images and the desktop's directories.

#include <sys/mman.h>
#include <unistd.h>

#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

namespace fs = std::filesystem;

// Messages for queries this display server cannot answer; kNoDirectory and kNoMemoryFile below are
// fmt patterns taking the directory's name and the system's error text.
constexpr auto kNoCursor =
    "the cursor position is not available on this platform: this display server does not tell "
    "applications where the pointer is";
constexpr auto kNoInnerPosition =
    "the window position is not available on this display server: it does not tell "
    "applications where their windows are";
constexpr auto kNoDirectory = "the desktop defines no {} directory";
constexpr auto kNoMemoryFile = "the image bytes could not be held for decoding: {}";

// The settings portal and what it says about the colour scheme.
constexpr auto kPortalName = "org.freedesktop.portal.Desktop";
constexpr auto kPortalPath = "/org/freedesktop/portal/desktop";
constexpr auto kPortalSettings = "org.freedesktop.portal.Settings";
constexpr auto kAppearance = "org.freedesktop.appearance";
constexpr auto kColorScheme = "color-scheme";
// A portal Read call fails if no reply comes within five seconds.
constexpr int kPortalTimeoutMs = 5000;

// The window's integer scale factor; logical coordinates times it give the physical pixels
// reported.
int scale_of(GtkWindow* window) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

// Position queries need X11; any other display, or no display at all, counts as not X11.
bool is_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

// The geometry is in logical pixels and is multiplied by the monitor's integer scale: a 1920×1080
// logical area at scale 2 is reported as 3840×2160.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return {.position = {area.x * scale, area.y * scale},
          .size = {static_cast<std::uint32_t>(area.width * scale),
                   static_cast<std::uint32_t>(area.height * scale)},
          .scale_factor = static_cast<double>(scale)};
}

// A GVariant the portal wraps once or twice in a variant, depending on its version.
std::optional<std::uint32_t> color_scheme_of(GVariant* value) {
  // A reference is taken so that each level, the first included, can be released the same way; the
  // caller keeps its own reference. Any depth of nesting is unwrapped, and a value that is not a
  // uint32 gives nullopt, which update_theme treats as no stated scheme.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> scheme;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    scheme = g_variant_get_uint32(inner);
  }
  g_variant_unref(inner);
  return scheme;
}

// Dark if the application prefers a dark theme or the lower-cased theme name ends in "dark", as
// "Adwaita-Dark" does; light when there are no settings.
Theme gtk_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) {
    return Theme::kLight;
  }
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  // Frees the string g_object_get returned when the scope ends.
  GMallocPtr<gchar> owned(name);
  std::string theme = name != nullptr ? name : "";
  std::ranges::transform(theme, theme.begin(), [](unsigned char c) { return std::tolower(c); });
  return prefer_dark || theme.ends_with("dark") ? Theme::kDark : Theme::kLight;
}

// Straight-alpha RGBA rows without padding, whatever the pixbuf's layout.
Image image_of(GdkPixbuf* decoded) {
  // A pixbuf without alpha gets an opaque alpha channel (FALSE makes no colour transparent), so
  // every output pixel has four bytes.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded)
                                 ? GDK_PIXBUF(g_object_ref(decoded))
                                 : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  // Output rows are exactly width × 4 bytes, while the source stride may be wider, so rows are
  // copied one at a time: width 3 gives 12-byte rows even with a stride of 16.
  std::size_t row = std::size_t{image.width} * 4;
  image.rgba.resize(row * image.height);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  for (std::size_t y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + y * row, pixels + y * stride, row);
  }
  return image;
}

// Reads the size from the file's header first, so that an oversized image is refused before
// any of its pixels are decoded; then decodes it. source: the file's path, or empty for bytes,
// which the caller has already.
Result<Image> decode_file(const std::string& file,
                          const std::string& source,
                          std::span<const std::uint8_t> bytes = {}) {
  int width = 0;
  int height = 0;
  // Reads only the header; an unrecognised file gives a null format and a 0×0 header, which
  // admit_image_header judges.
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
  ImageHeader header{
      .width = format != nullptr ? static_cast<std::uint32_t>(std::max(width, 0)) : 0,
      .height = format != nullptr ? static_cast<std::uint32_t>(std::max(height, 0)) : 0};
  // The toolkit decodes every frame of an animation: the header's size counts once a frame.
  GMallocPtr<gchar> format_name(format != nullptr ? gdk_pixbuf_format_get_name(format) : nullptr);
  // Only GIF frames are counted, from the given bytes or, when there are none, from the file.
  if (format_name && std::string_view(format_name.get()) == "gif") {
    std::vector<std::uint8_t> content;
    if (bytes.empty()) {
      // The file's size was checked before; read no more than that even if it grew since.
      std::ifstream in(file, std::ios::binary | std::ios::ate);
      // Opened at the end, so tellg gives the length; a failed open yields -1, clamped to 0.
      auto length = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
      in.seekg(0);
      content.resize(std::min(length, kMaxImageFileBytes));
      in.read(reinterpret_cast<char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
      // gcount shrinks the buffer to what was actually read, which may be less than the file's
      // length.
      content.resize(static_cast<std::size_t>(in.gcount()));
      bytes = content;
    }
    // A count of zero from gif_frames is taken as one frame.
    header.frames = std::max<std::size_t>(1, gif_frames(bytes));
  }
  if (auto admitted = admit_image_header(source, header); !admitted) {
    return std::unexpected(admitted.error());
  }
  GError* error = nullptr;
  // For bytes this reads the memory file back through its /proc path.
  GObjectPtr<GdkPixbuf> decoded(gdk_pixbuf_new_from_file(file.c_str(), &error));
  if (!decoded) {
    // The message is copied before g_clear_error frees it.
    std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(image_decode_failed(source, reason));
  }
  // A photo's stored orientation is how it is meant to be seen.
  GObjectPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
  // Falls back to the decoded pixbuf if no oriented one was returned.
  return image_of(upright ? upright.get() : decoded.get());
}

// A variable that is unset or holds a relative path counts as unset.
std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !fs::path(value).is_absolute()) {
    return std::nullopt;
  }
  return fs::path(value);
}

std::optional<fs::path> special(GUserDirectory directory) {
  const char* path = g_get_user_special_dir(directory);
  // A user directory set to the home directory itself is one the user turned off.
  if (path == nullptr || fs::path(path) == fs::path(g_get_home_dir())) {
    return std::nullopt;
  }
  return fs::path(path);
}

}  // namespace

// Only existing windows are checked here; with_window reports a missing one. The origin is the
// content area's top-left corner, not the frame's.
Result<PhysicalPosition> GtkBackend::inner_position(std::string_view label) {
  // As the outer position: a Wayland client is not told where its window stands.
  if (has_window(label) && !is_x11()) {
    return fail(kNoInnerPosition);
  }
  return with_window(label, [](NativeWindow& native) {
    int x = 0;
    int y = 0;
    if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(native.window))) {
      gdk_window_get_origin(window, &x, &y);
    } else {
      // Before the window is realized, only its requested position is known.
      gtk_window_get_position(native.window, &x, &y);
    }
    int scale = scale_of(native.window);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<PhysicalSize> GtkBackend::outer_size(std::string_view label) {
  return with_window(label, [](NativeWindow& native) {
    int scale = scale_of(native.window);
    GdkRectangle frame{};
    if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(native.window))) {
      // Frame extents include the window manager's decorations; an unrealized window falls back to
      // its content size.
      gdk_window_get_frame_extents(window, &frame);
    } else {
      gtk_window_get_size(native.window, &frame.width, &frame.height);
    }
    // Negative sizes are clamped to 0 before scaling.
    return PhysicalSize{static_cast<std::uint32_t>(std::max(frame.width, 0) * scale),
                        static_cast<std::uint32_t>(std::max(frame.height, 0) * scale)};
  });
}

// Maximizable and minimizable come from the options the window was created with; the other traits
// are read live. An unrealized window reports no always-on-top state.
Result<WindowTraits> GtkBackend::traits(std::string_view label) {
  return with_window(label, [](NativeWindow& native) {
    GtkWindow* window = native.window;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    GdkWindowState state =
        gdk_window != nullptr ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
    return WindowTraits{
        .enabled = gtk_widget_is_sensitive(GTK_WIDGET(window)) != FALSE,
        .always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0,
        .closable = gtk_window_get_deletable(window) != FALSE,
        .maximizable = native.options.maximize == WindowButton::kShown,
        .minimizable = native.options.minimize == WindowButton::kShown,
        .resizable = gtk_window_get_resizable(window) != FALSE,
    };
  });
}

std::optional<Monitor> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr) {
    return std::nullopt;
  }
  return monitor_of(monitor);
}

Result<PhysicalPosition> GtkBackend::cursor_position() {
  // Wayland tells a client where the pointer is only over its own surfaces.
  if (!is_x11()) {
    return fail(kNoCursor);
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) {
    return fail(kNoCursor);
  }
  int x = 0;
  int y = 0;
  // The position is in root-window coordinates, scaled by the root window's factor.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  return PhysicalPosition{x * scale, y * scale};
}

Result<> GtkBackend::toggle_devtools(std::string_view label) {
  return with_window(label, [](NativeWindow& native) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(native.view);
    // The inspector has its own web view only while it is shown, so that decides between closing
    // and showing.
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
  });
}

// The bytes go into a memory-backed file whose /proc/self/fd path decode_file can open; the Close
// guard closes it on every return, after decoding.
Result<Image> GtkBackend::decode_image(std::span<const std::uint8_t> bytes) {
  // The toolkit reads an image's header only from a file: the bytes become an anonymous one.
  int fd = memfd_create("webshell-image", MFD_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format(kNoMemoryFile, system_error_text(errno)));
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // An interrupted write is retried; a zero-length or failed write ends with errno's text.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return fail(fmt::format(kNoMemoryFile, system_error_text(errno)));
    }
    written += static_cast<std::size_t>(n);
  }
  // The bytes are passed along so the GIF frame count uses them without reading the file; the
  // empty source means no file path is named in errors.
  return decode_file(fmt::format("/proc/self/fd/{}", fd), "", bytes);
}

Result<Image> GtkBackend::load_image(const fs::path& path) {
  // check_image_file vets the path first, and the path is then named as the source in errors.
  if (auto file = check_image_file(path); !file) {
    return std::unexpected(file.error());
  }
  return decode_file(path.string(), path.string());
}

Result<fs::path> GtkBackend::base_directory(BaseDirectory directory) {
  std::optional<fs::path> found;
  switch (directory) {
    case BaseDirectory::kAudio:
      found = special(G_USER_DIRECTORY_MUSIC);
      break;
    case BaseDirectory::kCache:
      found = fs::path(g_get_user_cache_dir());
      break;
    case BaseDirectory::kConfig:
      found = fs::path(g_get_user_config_dir());
      break;
    case BaseDirectory::kData:
    case BaseDirectory::kLocalData:
      // Linux keeps no roaming data apart from local data.
      found = fs::path(g_get_user_data_dir());
      break;
    case BaseDirectory::kDesktop:
      found = special(G_USER_DIRECTORY_DESKTOP);
      break;
    case BaseDirectory::kDocument:
      found = special(G_USER_DIRECTORY_DOCUMENTS);
      break;
    case BaseDirectory::kDownload:
      found = special(G_USER_DIRECTORY_DOWNLOAD);
      break;
    case BaseDirectory::kExecutable:
      found = absolute_variable("XDG_BIN_HOME");
      if (!found) {
        // ~/.local/bin is used when XDG_BIN_HOME is unset or relative.
        found = fs::path(g_get_home_dir()) / ".local" / "bin";
      }
      break;
    case BaseDirectory::kFont:
      found = fs::path(g_get_user_data_dir()) / "fonts";
      break;
    case BaseDirectory::kHome:
      found = fs::path(g_get_home_dir());
      break;
    case BaseDirectory::kPicture:
      found = special(G_USER_DIRECTORY_PICTURES);
      break;
    case BaseDirectory::kPublic:
      found = special(G_USER_DIRECTORY_PUBLIC_SHARE);
      break;
    case BaseDirectory::kRuntime:
      // GLib falls back to the cache directory, which is no runtime directory.
      found = absolute_variable("XDG_RUNTIME_DIR");
      break;
    case BaseDirectory::kTemplate:
      found = special(G_USER_DIRECTORY_TEMPLATES);
      break;
    case BaseDirectory::kVideo:
      found = special(G_USER_DIRECTORY_VIDEOS);
      break;
  }
  // An absent or empty path becomes a failure naming the directory.
  if (!found || found->empty()) {
    return fail(fmt::format(kNoDirectory, base_directory_name(directory)));
  }
  return *found;
}

// Records the user's own dark preference before update_theme can change it, reads the current
// theme, watches both GTK settings, and starts the non-blocking portal lookup whose answers
// update_theme combines with them.
void GtkBackend::watch_theme() {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    own_prefer_dark_ = prefer_dark != FALSE;
  }
  theme_ = gtk_theme();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_gtk_theme_setting), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(on_gtk_theme_setting), this);
  }
  // The portal is asked without blocking: until it answers, GTK's setting stands.
  portal_cancel_.reset(g_cancellable_new());
  g_bus_get(G_BUS_TYPE_SESSION, portal_cancel_.get(), on_bus, this);
}

// Cancels a pending bus or portal call, drops the portal subscription and disconnects every
// settings handler registered with this object as data.
void GtkBackend::unwatch_theme() {
  if (portal_cancel_) {
    g_cancellable_cancel(portal_cancel_.get());
  }
  if (bus_ && portal_subscription_ != 0) {
    g_dbus_connection_signal_unsubscribe(bus_.get(), portal_subscription_);
    portal_subscription_ = 0;
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_handlers_disconnect_by_data(settings, this);
  }
}

void GtkBackend::update_theme() {
  // The shell's own chrome (menu bar, title bar, dialogs) follows the desktop's preference
  // too; with no preference stated it is GTK's setting as the user left it.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    // Only schemes 1 (dark) and 2 (light) count as a stated preference; any other value, or no
    // answer, leaves GTK's setting in charge.
    bool stated = portal_color_scheme_ == 1U || portal_color_scheme_ == 2U;
    // While no portal preference is applied, GTK's value is the user's and is recorded; while one
    // is applied, the setting reflects the portal and is not copied back.
    if (!stated && !prefer_dark_applied_) {
      own_prefer_dark_ = current != FALSE;  // the user's own, changed or not
    }
    // Example: scheme 1 makes dark true whatever the user chose; when it later turns to 0,
    // prefer_dark_applied_ is still true on that call, so own_prefer_dark_ is restored unchanged.
    bool dark = stated ? portal_color_scheme_ == 1U : own_prefer_dark_;
    prefer_dark_applied_ = stated;
    // Writing only on a change stops the notify handler, which calls update_theme again, from
    // repeating the write.
    if ((current != FALSE) != dark) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
  }
  Theme now = gtk_theme();
  if (portal_color_scheme_ == 1U) {
    now = Theme::kDark;
  } else if (portal_color_scheme_ == 2U) {
    now = Theme::kLight;
  }
  // The host hears only real changes.
  if (now != theme_) {
    theme_ = now;
    host_->backend_theme_changed(now);
  }
}

void GtkBackend::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    // Cancelled, or no session bus: GTK's setting is all there is.
    g_clear_error(&error);
    return;
  }
  auto* self = static_cast<GtkBackend*>(data);
  self->bus_.reset(bus);
  // The arg0 filter limits the signal to settings in the appearance namespace; the Read call that
  // follows fetches the current scheme.
  self->portal_subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, self, nullptr);
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, self->portal_cancel_.get(),
                         on_portal_read, self);
}

void GtkBackend::on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // No portal, or one without the setting; the backend may already be gone if cancelled.
    g_clear_error(&error);
    return;
  }
  GVariant* value = nullptr;
  // The variant is taken out with its own reference, released after use.
  g_variant_get(reply, "(v)", &value);
  auto* self = static_cast<GtkBackend*>(data);
  self->portal_color_scheme_ = color_scheme_of(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  self->update_theme();
}

void GtkBackend::on_portal_changed(GDBusConnection*,
                                   const gchar*,
                                   const gchar*,
                                   const gchar*,
                                   const gchar*,
                                   GVariant* parameters,
                                   gpointer data) {
  // Signals of any other shape are ignored.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
    return;
  }
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // &s borrows the strings from parameters; v gives an owned reference, released at the end.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  auto* self = static_cast<GtkBackend*>(data);
  if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    self->portal_color_scheme_ = color_scheme_of(value);
    self->update_theme();
  }
  g_variant_unref(value);
}

void GtkBackend::on_gtk_theme_setting(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkBackend*>(data)->update_theme();
}

}  // namespace webshell::gtk
