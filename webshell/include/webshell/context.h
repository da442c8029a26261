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
  // Whether views offer the web inspector (its context-menu item and its toggle). Off unless
  // a page developer asks for it; an operator never meets it.
  bool developer_tools = false;
};

}  // namespace webshell
