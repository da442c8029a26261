#pragma once

#include <string>
#include <vector>

#include "webshell/assets.h"
#include "webshell/icon.h"
#include "webshell/permissions.h"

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
  // Served from the built-in origin, keyed by absolute path.
  std::vector<BuiltInPage> pages;
  // Sent with every built-in page, with that response's style nonce admitted.
  std::string content_security_policy;
  // What pages may call; the default admits nothing.
  ResolvedPermissions permissions;
};

}  // namespace webshell
