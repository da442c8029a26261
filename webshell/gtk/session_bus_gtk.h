#pragma once

namespace webshell::gtk {

// Where the operator has no session bus, makes sure that nothing in this process or the
// engine's starts one (see session_bus_gtk.cpp). Changes the process's environment: call it
// before the toolkit starts, while no other thread reads the environment.
void keep_off_absent_session_bus();

}  // namespace webshell::gtk
