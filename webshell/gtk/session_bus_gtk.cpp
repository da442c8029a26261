// Without a session bus, GLib and libdbus start one of their own (dbus-launch --autolaunch) the
// first time anything asks for it: the application's registration, the toolkit's accessibility
// bridge, the engine's accessibility and notification look-ups. That bus, the accessibility
// bus it then activates and their helpers belong to the display, not to the shell, and stayed
// behind after it ended (five daemons after one start). Where the operator has no bus, the
// shell uses none: an address with no transport makes every one of those libraries go without,
// at once and without a message. The programs the shell starts for the operator (the service,
// the browser) get the environment it was started with, untouched.

#include "session_bus_gtk.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>

#include "glib_ptr.h"

namespace webshell::gtk {

namespace {

// Connects nowhere: neither library knows a "disabled" transport, so both fail at once.
constexpr char kNoBus[] = "disabled:";

// The per-user bus at its usual place, which both libraries look for before they launch one.
bool user_bus_socket_exists() {
  GMallocPtr<gchar> path(g_build_filename(g_get_user_runtime_dir(), "bus", nullptr));
  struct stat info {};
  return stat(path.get(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

void keep_off_absent_session_bus() {
  const char* named = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if ((named != nullptr && *named != '\0') || user_bus_socket_exists()) {
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, 1);
}

}  // namespace webshell::gtk
