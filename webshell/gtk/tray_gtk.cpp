// Tray icons as StatusNotifierItems on the session bus, their menus over the D-Bus menu
// protocol, both written on GDBus: the indicator libraries offer no left-click activation, no
// tooltip and no icon pixels without a file on disk, all of which pages can ask for.
//
// Every icon has a bus connection of its own, so each owns its own name and object paths and
// disappears from the bus the moment it is removed. Where no watcher runs yet, the icon waits
// on the bus and registers as soon as one appears.

#include <fmt/format.h>
#include <unistd.h>

#include <map>

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

constexpr auto kNoBus = "tray icons need the desktop's session bus, which cannot be reached: {}";
constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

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
GVariant* pixmaps(const std::optional<Icon>& icon) {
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

class TrayItem {
 public:
  TrayItem(GtkBackend& backend, std::uint64_t key, GObjectPtr<GDBusConnection> connection)
      : backend_(&backend),
        key_(key),
        connection_(std::move(connection)),
        cancel_(g_cancellable_new()),
        name_(fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), key)) {}

  ~TrayItem() {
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
    if (owner_ != 0) {
      g_bus_unown_name(owner_);
    }
    // Closing the connection takes the name off the bus at once, so watchers drop the icon.
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  Result<> start(const TrayIconState& state) {
    state_ = state;
    index_menu();
    static const GDBusInterfaceVTable item_vtable = {on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {on_menu_call, on_menu_property, nullptr, {}};
    ErrorPtr error;
    GError* raw = nullptr;
    guint item = g_dbus_connection_register_object(
        connection_.get(), kItemPath,
        g_dbus_node_info_lookup_interface(introspection(), "org.kde.StatusNotifierItem"),
        &item_vtable, this, nullptr, &raw);
    if (item == 0) {
      error.reset(raw);
      return fail(fmt::format(kNoBus, error->message));
    }
    objects_.push_back(item);
    guint menu = g_dbus_connection_register_object(
        connection_.get(), kMenuPath,
        g_dbus_node_info_lookup_interface(introspection(), "com.canonical.dbusmenu"), &menu_vtable,
        this, nullptr, &raw);
    if (menu == 0) {
      error.reset(raw);
      return fail(fmt::format(kNoBus, error->message));
    }
    objects_.push_back(menu);
    owner_ =
        g_bus_own_name_on_connection(connection_.get(), name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_name_acquired, nullptr, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(connection_.get(), kWatcherName.data(),
                                            G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                            on_watcher_vanished, this, nullptr);
    host_signals_ = g_dbus_connection_signal_subscribe(
        connection_.get(), kWatcherName.data(), kWatcherName.data(), nullptr, kWatcherPath.data(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr);
    return {};
  }

  void set(const TrayIconState& state) {
    state_ = state;
    index_menu();
    for (const char* signal : {"NewTitle", "NewIcon", "NewToolTip"}) {
      emit(kItemPath, "org.kde.StatusNotifierItem", signal, nullptr);
    }
    emit(kItemPath, "org.kde.StatusNotifierItem", "NewStatus",
         g_variant_new("(s)", status().c_str()));
    layout_changed();
  }

  void update_menu(const PageMenu& menu) {
    if (state_.menu && state_.menu->key == menu.key) {
      state_.menu = menu;
      index_menu();
      layout_changed();
    }
  }

  // A hidden icon is shown by no host, whoever is listening.
  bool hosted() const { return state_.visible && watcher_ && registered_ && host_registered_; }

 private:
  std::string status() const { return state_.visible ? "Active" : "Passive"; }

  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_.get(), nullptr, path, interface, signal, parameters,
                                  nullptr);
  }

  void layout_changed() {
    ++revision_;
    emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  }

  void index_menu() {
    nodes_.clear();
    if (state_.menu) {
      index(state_.menu->entries);
    }
  }
  void index(const std::vector<PageMenuNode>& nodes) {
    for (const auto& node : nodes) {
      nodes_[static_cast<gint32>(node.key)] = &node;
      index(node.children);
    }
  }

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

  GVariant* layout(gint32 id, const PageMenuNode* node, int depth) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    const std::vector<PageMenuNode>* list = nullptr;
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

  static void on_item_call(GDBusConnection*,
                           const gchar*,
                           const gchar*,
                           const gchar*,
                           const gchar* method,
                           GVariant* parameters,
                           GDBusMethodInvocation* invocation,
                           gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    std::string_view name = method;
    if (name == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      self->click("left", x, y);
    } else if (name == "SecondaryActivate") {
      self->click("middle", x, y);
    } else if (name == "ContextMenu") {
      self->click("right", x, y);
    }
  }

  static GVariant* on_item_property(GDBusConnection*,
                                    const gchar*,
                                    const gchar*,
                                    const gchar*,
                                    const gchar* property,
                                    GError**,
                                    gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    const TrayIconState& state = self->state_;
    std::string_view name = property;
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
      return g_variant_new_string(self->status().c_str());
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
      return pixmaps(std::nullopt);
    }
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), state.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") {
      return g_variant_new_boolean(state.menu_on_left_click && state.menu.has_value());
    }
    if (name == "Menu") {
      // Without a menu of its own, hosts call ContextMenu on a right click, which the page
      // hears; an empty menu would have them show their own instead.
      return g_variant_new_object_path(state.menu ? kMenuPath : "/NO_DBUSMENU");
    }
    return g_variant_new_string("");  // IconThemePath and the unused names
  }

  static void on_menu_call(GDBusConnection*,
                           const gchar*,
                           const gchar*,
                           const gchar*,
                           const gchar* method,
                           GVariant* parameters,
                           GDBusMethodInvocation* invocation,
                           gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    std::string_view name = method;
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      const PageMenuNode* node = nullptr;
      if (!self->lookup(parent, &node)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                   "no such menu item");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, node, depth)));
    } else if (name == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(ai@as)", &ids, nullptr);
      GVariantBuilder result;
      g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        const PageMenuNode* node = nullptr;
        if (self->lookup(id, &node)) {
          g_variant_builder_add(&result, "(i@a{sv})", id, self->properties(node));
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
      if (self->lookup(id, &node)) {
        GVariant* all = g_variant_ref_sink(self->properties(node));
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
      self->menu_event(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
        const PageMenuNode* node = nullptr;
        if (self->lookup(id, &node)) {
          self->menu_event(id, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    } else if (name == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }

  static GVariant* on_menu_property(GDBusConnection*,
                                    const gchar*,
                                    const gchar*,
                                    const gchar*,
                                    const gchar* property,
                                    GError**,
                                    gpointer) {
    std::string_view name = property;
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

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    self->named_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    self->watcher_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    self->watcher_ = false;
    self->registered_ = false;
    self->host_registered_ = false;
  }

  static void on_watcher_signal(GDBusConnection*,
                                const gchar*,
                                const gchar*,
                                const gchar*,
                                const gchar* signal,
                                GVariant*,
                                gpointer data) {
    auto* self = static_cast<TrayItem*>(data);
    std::string_view name = signal;
    if (name == "StatusNotifierHostRegistered") {
      self->host_registered_ = true;
    } else if (name == "StatusNotifierHostUnregistered") {
      self->ask_host();
    }
  }

  void register_with_watcher() {
    if (!named_ || !watcher_) {
      return;
    }
    g_dbus_connection_call(
        connection_.get(), kWatcherName.data(), kWatcherPath.data(), kWatcherName.data(),
        "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          ErrorPtr error(raw);
          if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return;  // the icon is gone
          }
          auto* self = static_cast<TrayItem*>(data);
          if (reply != nullptr) {
            g_variant_unref(reply);
            self->registered_ = true;
            self->ask_host();
          }
        },
        this);
  }

  void ask_host() {
    g_dbus_connection_call(
        connection_.get(), kWatcherName.data(), kWatcherPath.data(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName.data(), "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          ErrorPtr error(raw);
          if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return;
          }
          auto* self = static_cast<TrayItem*>(data);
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

  GtkBackend* backend_;
  std::uint64_t key_;
  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<GCancellable> cancel_;
  std::string name_;
  TrayIconState state_;
  std::map<gint32, const PageMenuNode*> nodes_;  // into state_.menu
  guint32 revision_ = 1;
  std::vector<guint> objects_;
  guint owner_ = 0;
  guint watch_ = 0;
  guint host_signals_ = 0;
  bool named_ = false;
  bool watcher_ = false;
  bool registered_ = false;
  bool host_registered_ = false;
};

// Here, where TrayItem is complete. The environment is taken before the renderer switch is set:
// children get the one the shell was started with, not the switches of its engine.
GtkBackend::GtkBackend() : inherited_environment_(current_environment()) {
  choose_renderer();
}
GtkBackend::~GtkBackend() {
  remove_all_sources();
}

Result<> GtkBackend::set_tray_icon(std::uint64_t key, const TrayIconState& state) {
  if (auto it = trays_.find(key); it != trays_.end()) {
    it->second->set(state);
    return {};
  }
  GError* raw = nullptr;
  GMallocPtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!address) {
    return fail(fmt::format(kNoBus, error ? error->message : "no address"));
  }
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  error.reset(raw);
  if (!connection) {
    return fail(fmt::format(kNoBus, error ? error->message : "no connection"));
  }
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  auto item = std::make_unique<TrayItem>(*this, key, std::move(connection));
  if (auto started = item->start(state); !started) {
    return started;
  }
  trays_.emplace(key, std::move(item));
  return {};
}

void GtkBackend::remove_tray_icon(std::uint64_t key) {
  trays_.erase(key);
}

Result<bool> GtkBackend::tray_icon_hosted(std::uint64_t key) {
  auto it = trays_.find(key);
  if (it == trays_.end()) {
    return fail(fmt::format("tray icon {} not found", key));
  }
  return it->second->hosted();
}

void GtkBackend::update_tray_menus(const PageMenu& menu) {
  for (auto& [key, tray] : trays_) {
    tray->update_menu(menu);
  }
}

void GtkBackend::report_tray_event(std::uint64_t key, const TrayEvent& event) {
  if (trays_.contains(key)) {
    host_->backend_tray_event(key, event);
  }
}

}  // namespace webshell::gtk
