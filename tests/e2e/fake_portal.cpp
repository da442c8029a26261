// A settings portal for the end-to-end tests: it owns the portal's name on the session bus,
// answers what the colour scheme is, and changes it when told so on standard input.
//
// Prints "ready" once the name is owned. Each line of input is a colour-scheme value (0 no
// preference, 1 dark, 2 light); the portal stores it and emits SettingChanged, then prints
// "changed <value>".

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Only the first interface of this XML is registered. Read and ReadOne calls go to on_call, and
// reads of the version property go to on_property.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// The same path and interface serve both the registration and the emitted signal, so clients find
// the values they read and the changes they watch in one place.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

// scheme starts at 2 and can be replaced by argv[1] or by any input line; on_call reads it. bus is
// set in main before the main loop runs any callback.
guint32 scheme = 2;
GDBusConnection* bus = nullptr;

// One handler serves both methods. Only the appearance namespace's color-scheme key is known; any
// other pair gets a NotFound error.
void on_call(GDBusConnection*,
             const gchar*,
             const gchar*,
             const gchar*,
             const gchar* method,
             GVariant* parameters,
             GDBusMethodInvocation* invocation,
             gpointer) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  // "&s" borrows the strings from parameters instead of copying them, so they need no freeing.
  g_variant_get(parameters, "(&s&s)", &space, &key);
  if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(scheme);
  // The older Read wraps the value in a second variant; ReadOne does not.
  if (g_strcmp0(method, "Read") == 0) {
    // Read answers v(v(u)), ReadOne v(u).
    value = g_variant_new_variant(value);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

GVariant* on_property(GDBusConnection*,
                      const gchar*,
                      const gchar*,
                      const gchar*,
                      const gchar*,
                      GError**,
                      gpointer) {
  // Any property read answers 2, whatever property is named.
  return g_variant_new_uint32(2);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  // End of input, a hangup or a read error ends the process with status 0, so closing standard
  // input stops the portal.
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    std::exit(0);
  }
  // strtoul stops at the newline; a non-numeric line stores 0. The value is not checked against 0
  // to 2.
  scheme = static_cast<guint32>(std::strtoul(line, nullptr, 10));
  g_free(line);
  // A null destination broadcasts the signal to every listener on the bus.
  g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(scheme)),
                                nullptr);
  // The flush sends the signal before "changed" is printed, so a test that sees the line can
  // expect the signal to have left.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  std::printf("changed %u\n", scheme);
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar* name, gpointer) {
  // Failing to own the name, or losing it later, ends the process with status 1.
  std::fprintf(stderr, "fake portal: could not own %s\n", name);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    scheme = static_cast<guint32>(std::strtoul(argv[1], nullptr, 10));
  }
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "fake portal: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // No set_property handler is given, so the version property cannot be written.
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  // "ready" is printed only from on_acquired, after the name is owned.
  g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_acquired, on_lost, nullptr, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  // File descriptor 0 is watched for both input and hangup, and each goes to on_input.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
