#pragma once

#include <string>

#include "webshell/icon.h"

namespace webshell {

// Who the application is. Fixed at build time and handed to the layer once.
struct Identity {
  std::string name;  // display name, e.g. in the About box
  std::string version;
  std::string identifier;  // reverse-domain bundle identifier; also the application id
};

// Everything the application is built with that does not change while it runs.
struct Context {
  Identity identity;
  // Every window's icon unless its options name another.
  Icon default_window_icon;
};

}  // namespace webshell
