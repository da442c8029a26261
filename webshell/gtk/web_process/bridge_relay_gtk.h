#pragma once

#include <webkit2/webkit-web-extension.h>

namespace webshell::gtk {

// Gives a frame's new document the bridge's relay in world, the extension's own script world:
// the page's invoke() calls reach it as events, and it sends each one to the frame's view as a
// user message saying which frame calls; the view's reply settles the call in the page.
void relay_bridge_calls(WebKitWebExtension* extension,
                        WebKitWebPage* page,
                        WebKitFrame* frame,
                        JSCContext* world);

}  // namespace webshell::gtk
