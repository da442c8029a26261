// Page notifications (new Notification(...)) shown by the shell itself through the desktop's
// notification service, org.freedesktop.Notifications. The engine's own path would send the
// executable's name, no icon and an action nobody asked for, and reports a click on the
// bubble as a close; here the application's name and icon go with it, the body click is the
// page's click and brings the page's window forward, and a page's close() closes the bubble.

#include <gdk/gdkx.h>

#include <map>
#include <string>

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;

}  // namespace

class Notifications {
 public:
  explicit Notifications(GtkBackend& backend) : backend_(&backend) {}
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  ~Notifications() {
    g_cancellable_cancel(cancel_.get());
    if (bus_) {
      for (guint subscription : subscriptions_) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
      }
    }
    for (auto& [key, shown] : shown_) {
      if (shown.notification) {
        g_signal_handlers_disconnect_by_data(shown.notification.get(), this);
      }
    }
  }

  // Whether a notification service answers on the session bus, running or startable.
  bool reachable() {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
      return false;
    }
    return has_owner(bus) || activatable(bus);
  }

  gboolean show(NativeWindow* native, WebKitNotification* notification) {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
      // Nowhere to show it: the page hears its notification closed.
      webkit_notification_close(notification);
      return TRUE;
    }
    std::uint64_t key = ++next_key_;
    Shown& shown = shown_[key];
    shown.notification.reset(WEBKIT_NOTIFICATION(g_object_ref(notification)));
    shown.label = native->label;
    // A page's close() (or a replacement under the same tag) closes the bubble too.
    g_signal_connect(notification, "closed", G_CALLBACK(on_page_closed), this);

    const Identity& identity = backend_->context().identity;
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    // A server that reads markup in the body would take the page's text for markup.
    GMallocPtr<gchar> text(markup_ ? g_markup_escape_text(body != nullptr ? body : "", -1)
                                   : g_strdup(body != nullptr ? body : ""));

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The body click, without a button: servers hide a default action whose label is empty.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(identity.identifier.c_str()));
    g_dbus_connection_call(
        bus, kService, kPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", identity.name.c_str(), 0U, identity.identifier.c_str(),
                      title != nullptr ? title : "", text.get(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_.get(), on_notified,
        new Pending{this, key});
    return TRUE;
  }

 private:
  struct Shown {
    GObjectPtr<WebKitNotification> notification;
    std::string label;       // the window whose page made it
    std::uint32_t id = 0;    // the server's, once it has answered
    bool closed = false;     // closed by the page before the server answered
    std::string activation;  // the token the server sent with the click
  };
  struct Pending {
    Notifications* self;
    std::uint64_t key;
  };

  GDBusConnection* connection() {
    if (!bus_ && !bus_failed_) {
      GError* error = nullptr;
      bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
      g_clear_error(&error);
      bus_failed_ = !bus_;
      if (bus_) {
        subscribe("ActionInvoked");
        subscribe("ActivationToken");
        subscribe("NotificationClosed");
        markup_ = reads_markup(bus_.get());
      }
    }
    return bus_.get();
  }

  void subscribe(const char* signal) {
    subscriptions_.push_back(
        g_dbus_connection_signal_subscribe(bus_.get(), kService, kInterface, signal, kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
  }

  static bool has_owner(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned != FALSE;
  }

  static bool activatable(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr);
    bool found = false;
    if (reply != nullptr) {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      while (!found && g_variant_iter_next(names, "&s", &name)) {
        found = g_strcmp0(name, kService) == 0;
      }
      g_variant_iter_free(names);
      g_variant_unref(reply);
    }
    return found;
  }

  static bool reads_markup(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    bool markup = false;
    if (reply != nullptr) {
      GVariantIter* capabilities = nullptr;
      const gchar* capability = nullptr;
      g_variant_get(reply, "(as)", &capabilities);
      while (!markup && g_variant_iter_next(capabilities, "&s", &capability)) {
        markup = g_strcmp0(capability, "body-markup") == 0;
      }
      g_variant_iter_free(capabilities);
      g_variant_unref(reply);
    }
    return markup;
  }

  Shown* find(std::uint32_t id) {
    for (auto& [key, shown] : shown_) {
      if (shown.id == id && id != 0) {
        return &shown;
      }
    }
    return nullptr;
  }

  void close_server_side(std::uint32_t id) {
    g_dbus_connection_call(bus_.get(), kService, kPath, kInterface, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  // Forgets the notification, then tells the page: closing it in the engine comes back here
  // as on_page_closed, which finds nothing left to close.
  void forget(std::uint64_t key) {
    auto node = shown_.extract(key);
    if (!node.empty() && node.mapped().notification) {
      GObjectPtr<WebKitNotification> notification = std::move(node.mapped().notification);
      g_signal_handlers_disconnect_by_data(notification.get(), this);
      webkit_notification_close(notification.get());
    }
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_clear_error(&error);
      if (!cancelled) {
        // The server refused or went away: the page hears its notification closed.
        pending->self->forget(pending->key);
      }
      return;
    }
    std::uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    Notifications* self = pending->self;
    auto it = self->shown_.find(pending->key);
    if (it == self->shown_.end()) {
      return;
    }
    if (it->second.closed) {
      self->shown_.erase(it);
      self->close_server_side(id);
      return;
    }
    it->second.id = id;
  }

  static void on_page_closed(WebKitNotification* notification, gpointer data) {
    auto* self = static_cast<Notifications*>(data);
    for (auto it = self->shown_.begin(); it != self->shown_.end(); ++it) {
      if (it->second.notification.get() != notification) {
        continue;
      }
      g_signal_handlers_disconnect_by_data(notification, self);
      if (it->second.id == 0) {
        it->second.closed = true;  // closed once the server has said which one it is
        it->second.notification.reset();
        return;
      }
      self->close_server_side(it->second.id);
      self->shown_.erase(it);
      return;
    }
  }

  static void on_signal(GDBusConnection*,
                        const gchar*,
                        const gchar*,
                        const gchar*,
                        const gchar* signal,
                        GVariant* parameters,
                        gpointer data) {
    auto* self = static_cast<Notifications*>(data);
    std::string_view name = signal;
    if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      std::uint32_t id = 0;
      std::uint32_t reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      for (auto& [key, shown] : self->shown_) {
        if (shown.id == id && id != 0) {
          self->forget(key);
          break;
        }
      }
    } else if (name == "ActivationToken" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      std::uint32_t id = 0;
      const gchar* token = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &token);
      if (Shown* shown = self->find(id)) {
        shown->activation = token;
      }
    } else if (name == "ActionInvoked" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      std::uint32_t id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      Shown* shown = self->find(id);
      if (shown != nullptr && g_strcmp0(action, "default") == 0) {
        self->clicked(*shown);
      }
    }
  }

  void clicked(Shown& shown) {
    // The window first, so the page's click handler runs in a window in front.
    if (NativeWindow* native = backend_->native_window(shown.label)) {
      GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(native->window));
      if (!shown.activation.empty()) {
        // GTK hands the token on to the window system (Wayland's activation, or the time in
        // an X startup id), which lets the window come forward rather than only ask to.
        gtk_window_set_startup_id(native->window, shown.activation.c_str());
      }
      // The click came from another program: under X the window manager weighs the request
      // by its time, and the server's time now is the click's, not an older input of ours.
      guint32 time = window != nullptr && GDK_IS_X11_WINDOW(window)
                         ? gdk_x11_get_server_time(window)
                         : gtk_get_current_event_time();
      gtk_window_present_with_time(native->window, time);
    }
    webkit_notification_clicked(shown.notification.get());
  }

  GtkBackend* backend_;
  GObjectPtr<GDBusConnection> bus_;
  bool bus_failed_ = false;
  bool markup_ = false;
  GObjectPtr<GCancellable> cancel_{g_cancellable_new()};
  std::vector<guint> subscriptions_;
  std::map<std::uint64_t, Shown> shown_;
  std::uint64_t next_key_ = 0;
};

namespace {

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  return native->backend->notifications().show(native, notification);
}

}  // namespace

Notifications& GtkBackend::notifications() {
  if (!notifications_) {
    notifications_ = std::make_shared<Notifications>(*this);
  }
  return *notifications_;
}

bool GtkBackend::notification_service_reachable() {
  return notifications().reachable();
}

void GtkBackend::connect_notifications(NativeWindow* native) {
  g_signal_connect(native->view, "show-notification", G_CALLBACK(on_show_notification), native);
}

}  // namespace webshell::gtk
