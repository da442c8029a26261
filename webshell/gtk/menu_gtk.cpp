// The application menu bar, translated from the toolkit-neutral model.

#include "backend_gtk.h"

namespace webshell::gtk {

Result<> GtkBackend::set_application_menu(const Menu&) {
  return fail("menus are not available on this platform yet");
}

}  // namespace webshell::gtk
