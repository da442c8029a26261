// Page notifications (new Notification(...)) shown by the shell itself through the desktop's
// notification service, org.freedesktop.Notifications. The engine's own path would send the
// executable's name, no icon and an action nobody asked for, and reports a click on the
// bubble as a close; here the application's name and icon go with it, the body click is the
// page's click and brings the page's window forward, and a page's close() closes the bubble.
// Each one is judged as it comes: the engine lets a page send what its process was told as it
// started, while the service may have come or gone since. One that nothing can show, or from a
// page the policy refuses, is closed at once; the page hears it closed, never shown.

#include <gdk/gdkx.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend_gtk.h"
#include "webshell/bridge.h"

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
    if (watch_ != 0) {
      g_bus_unwatch_name(watch_);
    }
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

  // Whether a notification service answers on the session bus, running or startable. Asked of
  // the bus once, as the engine starts and before its first page process does; from then on
  // the bus's word when the name's owner changes keeps the answer up to date.
  bool reachable() {
    watch();
    return owned_ || activatable_;
  }

  void watch() {
    GDBusConnection* bus = connection();
    if (bus == nullptr || watch_ != 0) {
      return;
    }
    // Pages read the answer from their first script on, and the first page process is given it
    // as it starts: one wait here rather than an answer that comes later.
    owned_ = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kService), "(b)");
    activatable_ = ask_bus(bus, "ListActivatableNames", nullptr, "(as)");
    told_ = owned_ || activatable_;
    watch_ = g_bus_watch_name_on_connection(bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            on_appeared, on_vanished, this, nullptr);
  }

  gboolean show(NativeWindow* native, WebKitNotification* notification) {
    GDBusConnection* bus = connection();
    if (bus == nullptr || !reachable() || !sender_allowed(native)) {
      // Closed before the engine hears it shown: the page hears only that it closed.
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
    // A server that reads markup in the body would take the page's text for markup; while the
    // server has not said, it is taken to read it.
    GMallocPtr<gchar> text(markup_.value_or(true)
                               ? g_markup_escape_text(body != nullptr ? body : "", -1)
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

  // The engine names no sender: the page the view shows sent it (a frame of another origin was
  // never granted notifications in the page process).
  bool sender_allowed(NativeWindow* native) {
    const char* uri = webkit_web_view_get_uri(native->view);
    return backend_->host().backend_permission({
        .window_label = native->label,
        .origin = origin_of(uri != nullptr ? uri : ""),
        .kind = PermissionKind::kNotifications,
    });
  }

  // The process's shared connection, which the application's registration has made already
  // (or found impossible): no wait here.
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
      }
    }
    return bus_.get();
  }

  void subscribe(const char* signal) {
    subscriptions_.push_back(
        g_dbus_connection_signal_subscribe(bus_.get(), kService, kInterface, signal, kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
  }

  // What a change means for pages: the page processes were told the old answer.
  void reachability_heard() {
    bool now = owned_ || activatable_;
    if (now != told_) {
      told_ = now;
      backend_->notification_reachability_changed();
    }
  }

  static void on_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Notifications*>(data);
    self->owned_ = true;
    // Whether this server reads markup in the body, asked of each server as it comes.
    self->markup_.reset();
    g_dbus_connection_call(bus, kService, kPath, kInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                           self->cancel_.get(), on_capabilities, self);
    self->reachability_heard();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Notifications*>(data);
    self->owned_ = false;
    self->markup_.reset();
    // Its bubbles went with the service, which says nothing of them as it goes; a server that
    // takes the name next knows none of them.
    std::vector<std::uint64_t> keys;
    for (const auto& [key, shown] : self->shown_) {
      keys.push_back(key);
    }
    for (std::uint64_t key : keys) {
      self->forget(key);
    }
    self->reachability_heard();
  }

  // The answers below come back after the call was cancelled too, when the object has gone.
  static GVariant* finish(GObject* source, GAsyncResult* result, bool& cancelled) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    return reply;
  }

  static bool lists(GVariant* reply, const char* wanted) {
    bool found = false;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (!found && g_variant_iter_next(names, "&s", &name)) {
      found = g_strcmp0(name, wanted) == 0;
    }
    g_variant_iter_free(names);
    return found;
  }

  // The bus's answer about the service: whether the name has an owner ("(b)"), or whether it
  // is among the names the bus starts on demand ("(as)"). No answer counts as no.
  static bool ask_bus(GDBusConnection* bus,
                      const char* method,
                      GVariant* parameters,
                      const char* type) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) {
      return false;
    }
    bool yes = false;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      yes = owned != FALSE;
    } else {
      yes = lists(reply, kService);
    }
    g_variant_unref(reply);
    return yes;
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    bool cancelled = false;
    GVariant* reply = finish(source, result, cancelled);
    if (cancelled) {
      return;
    }
    if (reply != nullptr) {
      static_cast<Notifications*>(data)->markup_ = lists(reply, "body-markup");
      g_variant_unref(reply);
    }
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
  guint watch_ = 0;
  bool owned_ = false;        // the service's name has an owner
  bool activatable_ = false;  // the bus starts the service on demand
  bool told_ = false;         // what the page processes were told last
  std::optional<bool> markup_;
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
