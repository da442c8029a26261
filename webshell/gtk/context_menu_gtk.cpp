// The page's context menu keeps only what works in a window that shows one service: editing
// where it applies, Reload, and Inspect Element (which the engine offers only with developer
// tools on). Back, Forward, Stop, the link, image and media items are gone: they do nothing
// here, lead away from the service or download without asking.

#include <algorithm>

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

constexpr WebKitContextMenuAction kKept[] = {
    WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
    WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
};

bool kept(WebKitContextMenuItem* item) {
  return std::ranges::find(kKept, webkit_context_menu_item_get_stock_action(item)) !=
         std::end(kKept);
}

gboolean on_context_menu(WebKitWebView*,
                         WebKitContextMenu* menu,
                         GdkEvent*,
                         WebKitHitTestResult*,
                         gpointer) {
  std::vector<WebKitContextMenuItem*> removed;
  bool previous_separator = true;  // no separator at the top
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator ? previous_separator : !kept(item)) {
      removed.push_back(item);
      continue;
    }
    previous_separator = separator;
  }
  for (auto* item : removed) {
    webkit_context_menu_remove(menu, item);
  }
  // Nor one at the bottom.
  if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
      last != nullptr &&
      webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data))) {
    webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
  }
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

void GtkBackend::connect_context_menu(NativeWindow* native) {
  g_signal_connect(native->view, "context-menu", G_CALLBACK(on_context_menu), native);
}

}  // namespace webshell::gtk
