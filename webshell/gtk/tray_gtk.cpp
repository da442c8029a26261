// Tray icons as StatusNotifierItems on the session bus, their menus over the D-Bus menu
// protocol, both written on GDBus: the indicator libraries offer no left-click activation, no
// tooltip and no icon pixels without a file on disk, all of which pages can ask for.
//
// All icons share one bus connection: a connection is a descriptor, and a page may make many
// icons. Each icon owns a bus name of its own on it, so it disappears from the bus the moment it
// is removed; the item and menu objects are registered once, and a call reaches the icon its
// message is addressed to. Where no watcher runs yet, the icons wait on the bus and register as
// soon as one appears.

#include <fmt/format.h>
#include <unistd.h>

#include <map>

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

// The message for every failure to reach the bus; fmt puts the cause in the braces. Where
// keep_off_absent_session_bus has set the address to its "disabled:" transport, the address is
// still found but the connection to it fails, so set_tray_icon returns this error and no icon is
// made.
constexpr auto kNoBus = "tray icons need the desktop's session bus, which cannot be reached: {}";
constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";
constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
constexpr std::string_view kMenuInterface = "com.canonical.dbusmenu";

// The two interfaces as served at kItemPath and kMenuPath. Besides registering the objects,
// on_call reads the property lists from here to answer GetAll, so a property added here must also
// get a value in item_property or menu_property.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="u" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

// Parsed once, on the first call, and kept for the life of the process; both object registrations
// and every GetAll share it.
GDBusNodeInfo* introspection() {
  static std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info(
      g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  return info.get();
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Icon pixels as the item protocol wants them: ARGB, 32 bits a pixel, in network byte order.
GVariant* pixmaps(const std::shared_ptr<const Icon>& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon && icon->valid()) {
    std::vector<std::uint8_t> argb(icon->rgba.size());
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // g_variant_new_fixed_array copies the bytes, so the local argb vector may go out of scope
    // once this returns.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon->width),
                          static_cast<gint32>(icon->height), bytes);
  }
  return g_variant_builder_end(&list);
}

// A menu item's image as the menu protocol carries it: PNG bytes.
std::optional<std::vector<std::uint8_t>> png_of(const Icon& icon) {
  auto pixbuf = pixbuf_from_icon(icon);
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!pixbuf ||
      !gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr)) {
    return std::nullopt;
  }
  // Takes ownership of GdkPixbuf's buffer so it is freed once the bytes are copied into the
  // vector.
  GMallocPtr<gchar> owned(buffer);
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

// The accelerator as the menu protocol shows it: [["Control", "Shift", "k"]].
GVariant* shortcut(const std::string& accelerator) {
  auto translated = gtk_accelerator(accelerator);
  if (!translated) {
    return nullptr;
  }
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(translated->c_str(), &key, &modifiers);
  // gtk_accelerator_parse leaves key at 0 when it cannot read the string, so this also catches
  // text that GTK does not accept.
  if (key == 0) {
    return nullptr;
  }
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  if ((modifiers & GDK_CONTROL_MASK) != 0) {
    g_variant_builder_add(&keys, "s", "Control");
  }
  if ((modifiers & GDK_MOD1_MASK) != 0) {
    g_variant_builder_add(&keys, "s", "Alt");
  }
  if ((modifiers & GDK_SHIFT_MASK) != 0) {
    g_variant_builder_add(&keys, "s", "Shift");
  }
  g_variant_builder_add(&keys, "s", gdk_keyval_name(key));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&list, g_variant_builder_end(&keys));
  return g_variant_builder_end(&list);
}

}  // namespace

class TrayItem;

// The session-bus connection all tray icons share, with the objects every icon answers on.
class TrayBus {
 public:
  // Opens a private connection of its own rather than GLib's shared session connection, so the
  // destructor can close it without affecting anything else in the process. Both failures are
  // reported through kNoBus with GLib's message when one was given.
  static Result<std::unique_ptr<TrayBus>> open() {
    GError* raw = nullptr;
    GMallocPtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!address) {
      return fail(fmt::format(kNoBus, error ? error->message : "no address"));
    }
    raw = nullptr;
    GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    error.reset(raw);
    if (!connection) {
      return fail(fmt::format(kNoBus, error ? error->message : "no connection"));
    }
    // A bus that goes away then closes only this connection instead of ending the process.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    auto bus = std::unique_ptr<TrayBus>(new TrayBus(std::move(connection)));
    // Objects and watches are set up only after the connection exists; if registering an object
    // fails, the half-built bus is destroyed here and its destructor undoes whatever did succeed.
    if (auto started = bus->start(); !started) {
      return std::unexpected(started.error());
    }
    return bus;
  }

  // Cancelling first makes pending ask_host replies see G_IO_ERROR_CANCELLED and return before
  // they touch this object; then the watch, the signal subscription and both objects are released
  // before the connection is closed.
  ~TrayBus() {
    g_cancellable_cancel(cancel_.get());
    if (watch_ != 0) {
      g_bus_unwatch_name(watch_);
    }
    if (host_signals_ != 0) {
      g_dbus_connection_signal_unsubscribe(connection_.get(), host_signals_);
    }
    for (guint object : objects_) {
      g_dbus_connection_unregister_object(connection_.get(), object);
    }
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  TrayBus(const TrayBus&) = delete;
  TrayBus& operator=(const TrayBus&) = delete;

  // Shared by every TrayItem, which use it to own their names and call the watcher.
  GDBusConnection* connection() const { return connection_.get(); }
  bool watcher() const { return watcher_; }
  bool host_registered() const { return host_registered_; }

  // Keys are the icons' well-known bus names; addressee looks calls up here. Adding the same name
  // again replaces the earlier pointer.
  void add(const std::string& name, TrayItem* item) { items_[name] = item; }
  void remove(const std::string& name) { items_.erase(name); }

  // With no destination the signal is broadcast to everyone listening on the bus.
  void emit(const char* path,
            std::string_view interface,
            const char* signal,
            GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_.get(), nullptr, path, interface.data(), signal,
                                  parameters, nullptr);
  }

  // Re-reads from the watcher whether any host is registered and stores the answer in
  // host_registered_; the reply arrives later, on the main loop.
  void ask_host();

 private:
  explicit TrayBus(GObjectPtr<GDBusConnection> connection)
      : connection_(std::move(connection)), cancel_(g_cancellable_new()) {}

  Result<> start();

  // The icon a call is addressed to: by the bus name it was sent to. A caller that used the
  // connection's unique name can only mean an icon when there is just one.
  TrayItem* addressee(GDBusMethodInvocation* invocation) {
    // A call sent to an icon's well-known name carries that name as its destination. One sent to
    // the connection's unique name matches no key and falls through to the single-icon case.
    const gchar* destination =
        g_dbus_message_get_destination(g_dbus_method_invocation_get_message(invocation));
    if (destination != nullptr) {
      if (auto it = items_.find(destination); it != items_.end()) {
        return it->second;
      }
    }
    if (items_.size() == 1) {
      return items_.begin()->second;
    }
    return nullptr;
  }

  // The single handler for both registered objects, including Properties calls, since the vtable
  // gives no property handlers.
  static void on_call(GDBusConnection*,
                      const gchar*,
                      const gchar*,
                      const gchar*,
                      const gchar*,
                      GVariant*,
                      GDBusMethodInvocation*,
                      gpointer);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer);
  static void on_watcher_signal(GDBusConnection*,
                                const gchar*,
                                const gchar*,
                                const gchar*,
                                const gchar*,
                                GVariant*,
                                gpointer);

  // The connection is closed in the destructor; cancel_ covers the ask_host calls made by this
  // bus.
  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<GCancellable> cancel_;
  // Non-owning pointers; each TrayItem adds itself in start and removes itself in its destructor,
  // so no entry outlives its icon.
  std::map<std::string, TrayItem*, std::less<>> items_;  // by bus name
  // Registration ids of the item and menu objects, released in the destructor.
  std::vector<guint> objects_;
  // Zero means not set up; start fills watch_ and host_signals_, and the destructor releases only
  // those that are non-zero.
  guint watch_ = 0;
  guint host_signals_ = 0;
  // watcher_ is true while the watcher name has an owner. host_registered_ is true once the
  // watcher has said that a host is registered, and cleared when the watcher goes away.
  bool watcher_ = false;
  bool host_registered_ = false;
};

class TrayItem {
 public:
  // The bus name includes the process id and the page's key, so icons of different processes and
  // different keys never clash: pid 4242 and key 7 give org.kde.StatusNotifierItem-4242-7.
  TrayItem(GtkBackend& backend, std::uint64_t key, TrayBus& bus)
      : backend_(&backend),
        key_(key),
        bus_(&bus),
        cancel_(g_cancellable_new()),
        name_(fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), key)) {}

  // Cancelling first stops a pending watcher registration from writing into this object once it is
  // freed. Removing the name from the bus map stops calls from reaching it.
  ~TrayItem() {
    g_cancellable_cancel(cancel_.get());
    bus_->remove(name_);
    // Giving up the name takes the icon off the bus at once, so watchers drop it.
    if (owner_ != 0) {
      g_bus_unown_name(owner_);
    }
  }

  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Order matters: the menu is indexed and the icon entered in the bus map before the name is
  // requested, so a call arriving right after the name is acquired finds a complete icon.
  // Registration with the watcher follows in on_name_acquired.
  void start(const TrayIconState& state) {
    state_ = state;
    index_menu();
    bus_->add(name_, this);
    // No handler is given for a lost or refused name; in that case named_ stays false and the icon
    // never registers with a watcher.
    owner_ =
        g_bus_own_name_on_connection(bus_->connection(), name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_name_acquired, nullptr, this, nullptr);
  }

  // Every change re-announces title, icon, tooltip, status and the whole menu layout, whatever
  // actually changed; hosts then read the properties again. nodes_ must be rebuilt because it
  // points into the state that was just replaced.
  void set(const TrayIconState& state) {
    state_ = state;
    index_menu();
    for (const char* signal : {"NewTitle", "NewIcon", "NewToolTip"}) {
      bus_->emit(kItemPath, kItemInterface, signal, nullptr);
    }
    bus_->emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", status().c_str()));
    layout_changed();
  }

  // Only an icon showing the menu with this key takes the new one; all others ignore it. Replacing
  // the menu bumps the layout revision so hosts fetch it again.
  void update_menu(const PageMenu& menu) {
    if (state_.menu && state_.menu->key == menu.key) {
      state_.menu = menu;
      index_menu();
      layout_changed();
    }
  }

  // A hidden icon is shown by no host, whoever is listening.
  bool hosted() const {
    // Needs all four: the page wants it visible, a watcher exists, this icon registered with it,
    // and the watcher reports a host.
    return state_.visible && bus_->watcher() && registered_ && bus_->host_registered();
  }

  // register_with_watcher does nothing until the name is acquired; on_name_acquired then
  // registers, so whichever of the two events comes last does the registering.
  void watcher_appeared() { register_with_watcher(); }
  // Lets hosted() report false until the icon has registered with a new watcher.
  void watcher_vanished() { registered_ = false; }

  // Builds a fresh floating value on each read, straight from the current state. Every property
  // not named in the checks below is declared with type s, so the empty string at the end matches
  // its declared type.
  GVariant* item_property(std::string_view name) {
    const TrayIconState& state = state_;
    if (name == "Category") {
      return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
      return g_variant_new_string(state.id.c_str());
    }
    if (name == "Title") {
      return g_variant_new_string(state.title.c_str());
    }
    if (name == "Status") {
      return g_variant_new_string(status().c_str());
    }
    if (name == "WindowId") {
      return g_variant_new_uint32(0);
    }
    if (name == "IconName") {
      return g_variant_new_string(state.icon_name.c_str());
    }
    if (name == "IconPixmap") {
      return pixmaps(state.icon);
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return pixmaps(nullptr);
    }
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), state.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") {
      // A page that asks for the menu on left click but has no menu still gets left clicks as
      // Activate calls.
      return g_variant_new_boolean(state.menu_on_left_click && state.menu.has_value());
    }
    if (name == "Menu") {
      // Without a menu of its own, hosts call ContextMenu on a right click, which the page
      // hears; an empty menu would have them show their own instead.
      return g_variant_new_object_path(state.menu ? kMenuPath : "/NO_DBUSMENU");
    }
    return g_variant_new_string("");  // IconThemePath and the unused names
  }

  // The same values for every icon, since the menu's shape does not enter into them. Version 3 is
  // the menu protocol version announced; IconThemePath is declared as a string list, hence the
  // empty list at the end.
  static GVariant* menu_property(std::string_view name) {
    if (name == "Version") {
      return g_variant_new_uint32(3);
    }
    if (name == "TextDirection") {
      return g_variant_new_string("ltr");
    }
    if (name == "Status") {
      return g_variant_new_string("normal");
    }
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Scroll is acknowledged and ignored. Activate, SecondaryActivate and ContextMenu all take (ii),
  // so their coordinates are read once, the caller is answered at once, and the click reaches the
  // page later from an idle callback. A method not named here is answered with nothing.
  void item_call(std::string_view name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (name == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      click("left", x, y);
    } else if (name == "SecondaryActivate") {
      click("middle", x, y);
    } else if (name == "ContextMenu") {
      click("right", x, y);
    }
  }

  // Menu ids are the page's node keys, and 0 is the root. The property-name filters in GetLayout
  // and GetGroupProperties are skipped, so every property of a node is always sent.
  void menu_call(std::string_view name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      // The @as with a null target skips the requested property names without extracting them.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      const PageMenuNode* node = nullptr;
      if (!lookup(parent, &node)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                   "no such menu item");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, node, depth)));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai@as)", &ids, nullptr);
      GVariantBuilder result;
      g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      // Ids that match no node are left out of the reply without an error.
      while (g_variant_iter_next(ids, "i", &id)) {
        const PageMenuNode* node = nullptr;
        if (lookup(id, &node)) {
          g_variant_builder_add(&result, "(i@a{sv})", id, properties(node));
        }
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      const PageMenuNode* node = nullptr;
      GVariant* value = nullptr;
      if (lookup(id, &node)) {
        // properties returns a floating value; sinking it lets it be released here once the one
        // entry has been looked up. Asking for a property the node lacks, such as toggle-state on
        // a plain item, gets an error.
        GVariant* all = g_variant_ref_sink(properties(node));
        value = g_variant_lookup_value(all, property, nullptr);
        g_variant_unref(all);
      }
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                   "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
      // Answered with success even when the id is unknown or the event is not a click; menu_event
      // filters those.
      menu_event(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      // Id 0 passes lookup as the root, so it is neither reported nor acted on: menu_event ignores
      // the root.
      while (g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
        const PageMenuNode* node = nullptr;
        if (lookup(id, &node)) {
          menu_event(id, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    } else if (name == "AboutToShow") {
      // The menu is always complete when sent, so hosts are told that nothing needs fetching
      // before it is shown.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      // A null array in g_variant_new stands for an empty one: no updates and no errors.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }

 private:
  // A hidden icon is Passive, which hosts may keep out of sight.
  std::string status() const { return state_.visible ? "Active" : "Passive"; }

  // A parent of 0 tells hosts the whole tree changed. The revision starts at 1, so the first
  // change announces 2 and the one after it 3; GetLayout replies with the current value.
  void layout_changed() {
    ++revision_;
    bus_->emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  }

  // nodes_ holds pointers into state_.menu, so this must run after every assignment to state_ or
  // its menu, as start, set and update_menu all do.
  void index_menu() {
    nodes_.clear();
    if (state_.menu) {
      index(state_.menu->entries);
    }
  }
  // Walks depth first and keys each node by its key cast to gint32; if two nodes share a key, the
  // one visited later wins. A node keyed 0 is never found by lookup, which takes 0 for the root.
  void index(const std::vector<PageMenuNode>& nodes) {
    for (const auto& node : nodes) {
      nodes_[static_cast<gint32>(node.key)] = &node;
      index(node.children);
    }
  }

  // The root, passed as nullptr, carries only children-display so hosts treat it as a submenu.
  // Separators carry only their type; any other node gets label, enabled and visible (always
  // true), plus submenu, checkmark, image and shortcut entries where they apply.
  GVariant* properties(const PageMenuNode* node) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (node == nullptr) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&builder);
    }
    if (node->kind == PageMenuNode::Kind::kPredefined &&
        node->predefined == PredefinedItem::kSeparator) {
      g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
      return g_variant_builder_end(&builder);
    }
    g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(node->text.c_str()));
    g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(node->enabled));
    g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
    if (node->kind == PageMenuNode::Kind::kSubmenu) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    if (node->kind == PageMenuNode::Kind::kCheck) {
      g_variant_builder_add(&builder, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      g_variant_builder_add(&builder, "{sv}", "toggle-state",
                            g_variant_new_int32(node->checked ? 1 : 0));
    }
    // An icon name takes precedence; pixels are encoded only when there is no name.
    if (!node->icon_name.empty()) {
      g_variant_builder_add(&builder, "{sv}", "icon-name",
                            g_variant_new_string(node->icon_name.c_str()));
    } else if (node->icon) {
      if (auto png = png_of(*node->icon)) {
        g_variant_builder_add(&builder, "{sv}", "icon-data",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png->data(),
                                                        png->size(), sizeof(guint8)));
      }
    }
    if (node->accelerator) {
      if (GVariant* keys = shortcut(*node->accelerator)) {
        g_variant_builder_add(&builder, "{sv}", "shortcut", keys);
      }
    }
    return g_variant_builder_end(&builder);
  }

  // A depth below zero means no limit and passes through unchanged; 0 sends the node without
  // children, and each level below is sent with one less. With depth 1 on the root, its entries
  // come back, each with an empty child list.
  GVariant* layout(gint32 id, const PageMenuNode* node, int depth) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    const std::vector<PageMenuNode>* list = nullptr;
    // Lets a root request work when the icon has no menu: the layout is then a root with no
    // children.
    static const std::vector<PageMenuNode> kNone;
    if (node == nullptr) {
      list = state_.menu ? &state_.menu->entries : &kNone;
    } else {
      list = &node->children;
    }
    if (depth != 0) {
      for (const auto& child : *list) {
        g_variant_builder_add(
            &children, "v",
            layout(static_cast<gint32>(child.key), &child, depth < 0 ? depth : depth - 1));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, properties(node), &children);
  }

  // A node by its menu id; nullptr is the root (id 0). Unknown ids yield false.
  bool lookup(gint32 id, const PageMenuNode** node) {
    if (id == 0) {
      *node = nullptr;
      return true;
    }
    auto it = nodes_.find(id);
    if (it == nodes_.end()) {
      return false;
    }
    *node = it->second;
    return true;
  }

  // Acts only on a click on a known, enabled item that opens no submenu. Only the backend pointer,
  // the node's key and the predefined kind are carried, all copied, so the callback does not
  // depend on the node or this icon still existing.
  void menu_event(gint32 id, const char* event) {
    const PageMenuNode* node = nullptr;
    if (std::string_view(event) != "clicked" || !lookup(id, &node) || node == nullptr ||
        node->kind == PageMenuNode::Kind::kSubmenu || !node->enabled) {
      return;
    }
    std::optional<PredefinedItem> predefined;
    if (node->kind == PageMenuNode::Kind::kPredefined) {
      predefined = node->predefined;
    }
    // The choice is handled after the reply: it may change or remove this very menu.
    struct Later {
      GtkBackend* backend;
      std::uint64_t key;
      std::optional<PredefinedItem> predefined;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* later = static_cast<Later*>(data);
          later->backend->activate_page_item(later->key, later->predefined);
          return G_SOURCE_REMOVE;
        },
        new Later{backend_, node->key, predefined},
        [](gpointer data) { delete static_cast<Later*>(data); });
  }

  // The click is built now but delivered from the main loop; report_tray_event drops it when the
  // icon has been removed in the meantime. The bus caller has already been answered by then.
  void click(std::string button, gint32 x, gint32 y) {
    struct Later {
      GtkBackend* backend;
      std::uint64_t key;
      TrayEvent event;
    };
    TrayEvent event{TrayEvent::Kind::kClick, std::move(button), {x, y}};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* later = static_cast<Later*>(data);
          later->backend->report_tray_event(later->key, later->event);
          return G_SOURCE_REMOVE;
        },
        new Later{backend_, key_, std::move(event)},
        [](gpointer data) { delete static_cast<Later*>(data); });
  }

  // Called by GDBus once the bus has given this connection the icon's name.
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    self->named_ = true;
    self->register_with_watcher();
  }

  // Needs both the name and a watcher; it is called again when either appears, so neither order
  // loses the registration.
  void register_with_watcher() {
    if (!named_ || !bus_->watcher()) {
      return;
    }
    g_dbus_connection_call(
        bus_->connection(), kWatcherName.data(), kWatcherPath.data(), kWatcherName.data(),
        "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          ErrorPtr error(raw);
          // The icon was destroyed while the call was pending; self must not be touched.
          if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return;  // the icon is gone
          }
          auto* self = static_cast<TrayItem*>(data);
          // On any other failure registered_ stays false, and the icon tries again only when a
          // watcher appears anew.
          if (reply != nullptr) {
            g_variant_unref(reply);
            self->registered_ = true;
            // Registering may be what makes a host show up, so the host flag is read again.
            self->bus_->ask_host();
          }
        },
        this);
  }

  // Only the back end and key go into deferred callbacks; the icon itself is never captured by
  // them.
  GtkBackend* backend_;
  std::uint64_t key_;
  TrayBus* bus_;
  GObjectPtr<GCancellable> cancel_;
  std::string name_;
  TrayIconState state_;
  // Pointers into state_.menu; rebuilt by index_menu whenever that changes.
  std::map<gint32, const PageMenuNode*> nodes_;  // into state_.menu
  // Sent in GetLayout replies and raised by layout_changed.
  guint32 revision_ = 1;
  // The ownership id from g_bus_own_name_on_connection, released in the destructor; named_ turns
  // true only once the name is acquired.
  guint owner_ = 0;
  bool named_ = false;
  bool registered_ = false;
};

Result<> TrayBus::start() {
  // Without a get_property handler, property reads come to on_call with their message, whose
  // destination says which icon is asked.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // Both objects are registered once for the whole connection, at fixed paths; each call is routed
  // to an icon by its destination in on_call.
  for (auto [path, interface] :
       {std::pair{kItemPath, kItemInterface}, std::pair{kMenuPath, kMenuInterface}}) {
    GError* raw = nullptr;
    guint object = g_dbus_connection_register_object(
        connection_.get(), path,
        g_dbus_node_info_lookup_interface(introspection(), interface.data()), &vtable, this,
        nullptr, &raw);
    ErrorPtr error(raw);
    if (object == 0) {
      return fail(fmt::format(kNoBus, error ? error->message : "no object"));
    }
    objects_.push_back(object);
  }
  // GDBus calls on_watcher_appeared or on_watcher_vanished once the name's current state is known,
  // and again on every change, so icons made before a watcher runs register when it starts.
  watch_ = g_bus_watch_name_on_connection(connection_.get(), kWatcherName.data(),
                                          G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                          on_watcher_vanished, this, nullptr);
  // Every signal the watcher sends from its path, whatever its interface or name;
  // on_watcher_signal picks out the two about hosts.
  host_signals_ = g_dbus_connection_signal_subscribe(
      connection_.get(), kWatcherName.data(), kWatcherName.data(), nullptr, kWatcherPath.data(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr);
  return {};
}

void TrayBus::on_call(GDBusConnection*,
                      const gchar*,
                      const gchar* path,
                      const gchar* interface,
                      const gchar* method,
                      GVariant* parameters,
                      GDBusMethodInvocation* invocation,
                      gpointer data) {
  auto* self = static_cast<TrayBus*>(data);
  // Property reads are routed this way as well, so every call, whether it names a method or a
  // property, is answered by the icon it was sent to.
  TrayItem* item = self->addressee(invocation);
  if (item == nullptr) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownObject", "no tray icon has this name");
    return;
  }
  // Both objects share this handler, so the object path decides whether the menu or the item
  // answers.
  bool menu = std::string_view(path) == kMenuPath;
  std::string_view name = method;
  if (std::string_view(interface) != kProperties) {
    if (menu) {
      item->menu_call(name, parameters, invocation);
    } else {
      item->item_call(name, parameters, invocation);
    }
    return;
  }
  auto value_of = [&](std::string_view property) {
    return menu ? TrayItem::menu_property(property) : item->item_property(property);
  };
  if (name == "Get") {
    const gchar* property = nullptr;
    // The interface argument is skipped: the path alone already decides which set of properties is
    // read.
    g_variant_get(parameters, "(&s&s)", nullptr, &property);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value_of(property)));
  } else if (name == "GetAll") {
    const GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(
        introspection(), menu ? kMenuInterface.data() : kItemInterface.data());
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
    // The property list comes from the introspection data, so GetAll always returns exactly the
    // declared properties, in declared order.
    for (GDBusPropertyInfo** property = info->properties; *property != nullptr; ++property) {
      g_variant_builder_add(&all, "{sv}", (*property)->name, value_of((*property)->name));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
  } else {
    // Only Set reaches this branch, since Properties has just the three methods.
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.PropertyReadOnly", "tray properties are read-only");
  }
}

// Sets the flag before telling the icons, since register_with_watcher checks it. host_registered_
// is left alone here; it is filled in by ask_host once an icon has registered.
void TrayBus::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<TrayBus*>(data);
  self->watcher_ = true;
  for (auto& [name, item] : self->items_) {
    item->watcher_appeared();
  }
}

// With the watcher gone every icon counts as unregistered and no host as present, so hosted() is
// false for all of them until a watcher returns.
void TrayBus::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<TrayBus*>(data);
  self->watcher_ = false;
  self->host_registered_ = false;
  for (auto& [name, item] : self->items_) {
    item->watcher_vanished();
  }
}

void TrayBus::on_watcher_signal(GDBusConnection*,
                                const gchar*,
                                const gchar*,
                                const gchar*,
                                const gchar* signal,
                                GVariant*,
                                gpointer data) {
  auto* self = static_cast<TrayBus*>(data);
  std::string_view name = signal;
  // Registration sets the flag outright; an unregistration is checked with the watcher instead,
  // since other hosts may still be registered.
  if (name == "StatusNotifierHostRegistered") {
    self->host_registered_ = true;
  } else if (name == "StatusNotifierHostUnregistered") {
    self->ask_host();
  }
}

// Calls Properties.Get on the watcher. A reply that is not a boolean counts as no host; an error
// other than cancellation leaves the flag as it was.
void TrayBus::ask_host() {
  g_dbus_connection_call(
      connection_.get(), kWatcherName.data(), kWatcherPath.data(), kProperties.data(), "Get",
      g_variant_new("(ss)", kWatcherName.data(), "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        ErrorPtr error(raw);
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          return;
        }
        auto* self = static_cast<TrayBus*>(data);
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          self->host_registered_ =
              g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
      },
      this);
}

// An icon that already exists is only updated. The shared bus is opened on the first new icon and
// then reused; if opening fails, tray_bus_ stays empty and the next call tries again.
Result<> GtkBackend::set_tray_icon(std::uint64_t key, const TrayIconState& state) {
  if (auto it = trays_.find(key); it != trays_.end()) {
    it->second->set(state);
    return {};
  }
  if (!tray_bus_) {
    auto bus = TrayBus::open();
    if (!bus) {
      return std::unexpected(bus.error());
    }
    tray_bus_ = std::move(*bus);
  }
  auto item = std::make_unique<TrayItem>(*this, key, *tray_bus_);
  // start runs before the icon is stored; registration with the watcher completes later, on the
  // main loop.
  item->start(state);
  trays_.emplace(key, std::move(item));
  return {};
}

// Destroying the TrayItem gives up its bus name, which takes it off the bus; an unknown key is
// ignored.
void GtkBackend::remove_tray_icon(std::uint64_t key) {
  trays_.erase(key);
}

// Unknown keys are an error rather than false, so the caller can tell a missing icon from one that
// no host shows.
Result<bool> GtkBackend::tray_icon_hosted(std::uint64_t key) {
  auto it = trays_.find(key);
  if (it == trays_.end()) {
    return fail(fmt::format("tray icon {} not found", key));
  }
  return it->second->hosted();
}

// Each icon compares the menu's key with its own and ignores menus that are not its own.
void GtkBackend::update_tray_menus(const PageMenu& menu) {
  for (auto& [key, tray] : trays_) {
    tray->update_menu(menu);
  }
}

// Reached from the idle callbacks queued by TrayItem::click; the check drops events for icons
// removed after the click was queued.
void GtkBackend::report_tray_event(std::uint64_t key, const TrayEvent& event) {
  if (trays_.contains(key)) {
    host_->backend_tray_event(key, event);
  }
}

}  // namespace webshell::gtk
