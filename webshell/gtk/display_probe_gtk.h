#pragma once

#include <string>
#include <string_view>

namespace webshell::gtk {

// Whether a display server the toolkit may use accepts a connection: the Wayland socket and the
// X display the toolkit would try, as its backend choice (GDK_BACKEND) allows. Only a socket is
// opened and closed, so the check takes about a millisecond where the toolkit's own start takes
// hundreds; a display that accepts but then refuses the toolkit is still found by its start.
bool display_answers();

// The one line a start without a display ends with, naming what was tried.
std::string no_display_line(std::string_view product);

}  // namespace webshell::gtk
