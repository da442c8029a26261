// Menus built by pages, translated from the toolkit-neutral model: one GMenu tree per menu,
// rebuilt in place on every change so that menu bars and open context menus built from it
// follow at once, and one application action per item.

#include <malloc.h>

#include <fmt/format.h>

#include <set>

#include "backend_gtk.h"

namespace webshell::gtk {

// Data handed to an action's "activate" handler: the backend to call back, the item's key, and its
// predefined role if it has one. Each action has its own instance, which the signal connection's
// destroy notify deletes.
struct GtkBackend::PageAction {
  GtkBackend* backend;
  std::uint64_t key;
  std::optional<PredefinedItem> predefined;
};

namespace {

// Names depend on the key alone, so an item keeps its action across rebuilds while its key stays
// the same; key 7 gives "page-item-7", which menus refer to as "app.page-item-7".
std::string action_name(std::uint64_t key) {
  return fmt::format("page-item-{}", key);
}

// Pre-order flattening: a node is pushed before its children, so submenu nodes appear in out too
// and callers must skip them. The pointers stay valid only while the source vectors are unchanged.
void collect(const std::vector<PageMenuNode>& nodes, std::vector<const PageMenuNode*>& out) {
  for (const auto& node : nodes) {
    out.push_back(&node);
    collect(node.children, out);
  }
}

}  // namespace

// An explicit image wins over a themed icon name. If the image gives no pixbuf, the name is tried;
// with neither, null is returned and the item gets no icon.
GObjectPtr<GIcon> GtkBackend::page_icon(const PageMenuNode& node) {
  if (node.icon) {
    if (auto pixbuf = pixbuf_from_icon(*node.icon)) {
      // GdkPixbuf implements GIcon, so the released pixbuf reference becomes the returned icon's.
      return GObjectPtr<GIcon>(G_ICON(pixbuf.release()));
    }
  }
  if (!node.icon_name.empty()) {
    return GObjectPtr<GIcon>(g_themed_icon_new(node.icon_name.c_str()));
  }
  return nullptr;
}

// Appends nodes to target recursively: a submenu is built into its own GMenu first, and every
// other item points at its app action. Separators split runs of items into sections.
void GtkBackend::fill_page_menu(GMenu* target, const std::vector<PageMenuNode>& nodes) {
  // Separators become section boundaries, as in the application menu.
  GObjectPtr<GMenu> section(g_menu_new());
  // Set once any separator is met; decides at the end whether the items are wrapped in sections or
  // appended flat.
  bool sectioned = false;
  // Appends the current section only if it has items, then starts a fresh one; [A, sep, sep, B]
  // yields two sections, [A] and [B], and a leading separator adds none.
  auto close_section = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
      g_menu_append_section(target, nullptr, G_MENU_MODEL(section.get()));
    }
    section.reset(g_menu_new());
    sectioned = true;
  };
  for (const auto& node : nodes) {
    if (node.kind == PageMenuNode::Kind::kPredefined &&
        node.predefined == PredefinedItem::kSeparator) {
      close_section();
      continue;
    }
    GObjectPtr<GMenuItem> item;
    if (node.kind == PageMenuNode::Kind::kSubmenu) {
      GObjectPtr<GMenu> children(g_menu_new());
      fill_page_menu(children.get(), node.children);
      item.reset(
          g_menu_item_new_submenu(literal_label(node.text).c_str(), G_MENU_MODEL(children.get())));
    } else {
      // Check and predefined items use the same app action form as plain ones; their state and
      // role are set up in sync_page_actions.
      std::string detailed = "app." + action_name(node.key);
      item.reset(g_menu_item_new(literal_label(node.text).c_str(), detailed.c_str()));
      if (node.accelerator) {
        if (auto accelerator = gtk_accelerator(*node.accelerator)) {
          // The accel attribute only displays the shortcut beside the label; the key works only
          // once sync_page_actions registers it, which it does for menu-bar menus alone.
          g_menu_item_set_attribute(item.get(), "accel", "s", accelerator->c_str());
        }
      }
    }
    if (auto icon = page_icon(node)) {
      g_menu_item_set_icon(item.get(), icon.get());
    }
    g_menu_append_item(section.get(), item.get());
  }
  // The run after the last separator still has to be appended as a section.
  if (sectioned) {
    close_section();
  } else {
    // Without separators the entries stand directly in the menu: a menu bar shows no
    // sections of its own.
    for (int i = 0, n = g_menu_model_get_n_items(G_MENU_MODEL(section.get())); i < n; ++i) {
      GObjectPtr<GMenuItem> entry(g_menu_item_new_from_model(G_MENU_MODEL(section.get()), i));
      g_menu_append_item(target, entry.get());
    }
  }
}

// Gets or creates the GMenu kept for this key, stores the menu in data for sync_page_actions, and
// refills the same GMenu object, so bars and popups made from it follow the change in place.
// Callers run sync_page_actions afterwards so new items have actions.
GMenu* GtkBackend::page_model(const PageMenu& menu) {
  auto& model = page_models_[menu.key];
  if (!model.model) {
    model.model.reset(g_menu_new());
  }
  model.data = menu;
  // Emptying rather than replacing keeps the object that menu bars and popups hold.
  g_menu_remove_all(model.model.get());
  fill_page_menu(model.model.get(), menu.entries);
  return model.model.get();
}

// Gives every non-submenu item of every kept model an app action carrying its current enabled and
// checked state. Accelerators are registered only for menus in a bar. Keys that were live on the
// previous call but are gone now lose their accelerator and action.
void GtkBackend::sync_page_actions() {
  // Every item of a menu shown anywhere has its action; items of menus in a window's or the
  // application's menu bar also have their keys.
  std::set<std::uint64_t> bound;
  std::set<std::uint64_t> live;
  std::vector<std::pair<const PageMenuNode*, bool>> nodes;
  for (const auto& [key, model] : page_models_) {
    // app_page_menu_ is optional; the comparison is true only when it holds this key.
    bool in_bar = app_page_menu_ == key;
    for (const auto& [label, native] : windows_) {
      in_bar = in_bar || native->page_menu == key;
    }
    std::vector<const PageMenuNode*> all;
    collect(model.data.entries, all);
    for (const auto* node : all) {
      nodes.emplace_back(node, in_bar);
    }
  }
  GActionMap* map = G_ACTION_MAP(application_.get());
  for (const auto& [node, in_bar] : nodes) {
    if (node->kind == PageMenuNode::Kind::kSubmenu) {
      continue;
    }
    live.insert(node->key);
    std::string name = action_name(node->key);
    GAction* existing = g_action_map_lookup_action(map, name.c_str());
    bool stateful = node->kind == PageMenuNode::Kind::kCheck;
    // An action cannot change between stateless and stateful, so an item that turned into a check
    // item, or back, under the same key gets a new action.
    if (existing != nullptr && (g_action_get_state_type(existing) != nullptr) != stateful) {
      g_action_map_remove_action(map, name.c_str());
      existing = nullptr;
    }
    if (existing == nullptr) {
      GObjectPtr<GSimpleAction> action(
          stateful ? g_simple_action_new_stateful(name.c_str(), nullptr,
                                                  g_variant_new_boolean(node->checked))
                   : g_simple_action_new(name.c_str(), nullptr));
      // Ownership passes to the signal connection below, whose destroy notify deletes it.
      auto* data = new PageAction{this, node->key, std::nullopt};
      if (node->kind == PageMenuNode::Kind::kPredefined) {
        data->predefined = node->predefined;
      }
      g_signal_connect_data(
          action.get(), "activate", G_CALLBACK(on_page_action), data,
          [](gpointer data, GClosure*) { delete static_cast<PageAction*>(data); },
          static_cast<GConnectFlags>(0));
      g_action_map_add_action(map, G_ACTION(action.get()));
      // Looked up again so existing refers to the map's own reference once the local GObjectPtr
      // releases its one.
      existing = g_action_map_lookup_action(map, name.c_str());
    }
    g_simple_action_set_enabled(G_SIMPLE_ACTION(existing), node->enabled);
    if (stateful) {
      g_simple_action_set_state(G_SIMPLE_ACTION(existing), g_variant_new_boolean(node->checked));
    }
    std::string detailed = "app." + name;
    std::optional<std::string> accelerator;
    // Items of popup-only menus get no accelerator, so their keys do nothing while the menu is
    // closed.
    if (in_bar && node->accelerator) {
      if (auto translated = gtk_accelerator(*node->accelerator)) {
        accelerator = *translated;
        bound.insert(node->key);
      }
    }
    // With a null first entry, any accelerator set before is cleared, for instance after the menu
    // left the bar.
    const char* accels[] = {accelerator ? accelerator->c_str() : nullptr, nullptr};
    gtk_application_set_accels_for_action(application_.get(), detailed.c_str(), accels);
  }
  for (auto key : page_action_keys_) {
    if (!live.contains(key)) {
      std::string name = action_name(key);
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(application_.get(), ("app." + name).c_str(), none);
      g_action_map_remove_action(map, name.c_str());
    }
  }
  // The next call compares against exactly the keys bound now.
  page_action_keys_ = std::move(live);
}

// Fills menubar_ with the page's application menu if one is set, else with shell_bar_; with
// neither, the bar is left empty. Top items are copied, so this must run again after the model is
// rebuilt, as update_page_menu does.
void GtkBackend::show_application_bar() {
  GMenu* source = shell_bar_.get();
  if (app_page_menu_) {
    source = page_models_.at(*app_page_menu_).model.get();
  }
  g_menu_remove_all(menubar_.get());
  if (source == nullptr) {
    return;
  }
  for (int i = 0, n = g_menu_model_get_n_items(G_MENU_MODEL(source)); i < n; ++i) {
    GObjectPtr<GMenuItem> entry(g_menu_item_new_from_model(G_MENU_MODEL(source), i));
    g_menu_append_item(menubar_.get(), entry.get());
  }
}

// A model stays only while a menu bar or an open context menu shows it: menus the page closed,
// or whose window went, take their models and actions with them.
void GtkBackend::prune_page_models() {
  // Keeps a model whose key is the application menu, any window's menu or any open popup's, and
  // erases all others. Their actions go in the sync_page_actions that each caller here runs next.
  std::erase_if(page_models_, [&](const auto& entry) {
    std::uint64_t key = entry.first;
    if (app_page_menu_ == key) {
      return false;
    }
    for (const auto& [label, native] : windows_) {
      if (native->page_menu == key) {
        return false;
      }
    }
    for (const auto& [popped, widget] : open_popups_) {
      if (popped == key) {
        return false;
      }
    }
    return true;
  });
}

// The old bar widget is destroyed first; a new GtkMenuBar is then made from the model and moved to
// the top of the window's box. A null menu leaves the window with only the application's bar.
Result<> GtkBackend::set_window_page_menu(std::string_view label, const PageMenu* menu) {
  auto found = windows_.find(label);
  if (found == windows_.end()) {
    // The window is gone; its menu bar's model goes too.
    prune_page_models();
    sync_page_actions();
    return missing_window(label);
  }
  NativeWindow* window = found->second.get();
  if (window->page_menubar != nullptr) {
    gtk_widget_destroy(window->page_menubar);
    window->page_menubar = nullptr;
  }
  // With a null menu, the window then holds no key, and pruning drops the old model unless
  // something else shows it.
  window->page_menu.reset();
  if (menu != nullptr) {
    GMenu* model = page_model(*menu);
    window->page_menu = menu->key;
    window->page_menubar = gtk_menu_bar_new_from_model(G_MENU_MODEL(model));
    gtk_box_pack_start(GTK_BOX(window->box), window->page_menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(window->box), window->page_menubar, 0);
    gtk_widget_show_all(window->page_menubar);
  }
  // The application's own bar is hidden while the window shows a page bar, so the window never
  // shows both.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window->window), menu == nullptr);
  prune_page_models();
  sync_page_actions();
  return {};
}

// The model is created before app_page_menu_ is set because show_application_bar looks it up by
// that key.
Result<> GtkBackend::set_application_page_menu(const PageMenu* menu) {
  if (!application_ || !menubar_) {
    return fail("the application menu can only be installed while the event loop runs");
  }
  app_page_menu_.reset();
  if (menu != nullptr) {
    page_model(*menu);
    app_page_menu_ = menu->key;
  }
  show_application_bar();
  prune_page_models();
  sync_page_actions();
  return {};
}

// Opens the menu over the view at the given view point or, without one, at the pointer. The popup
// goes into open_popups_ so that its model survives pruning until it closes.
Result<> GtkBackend::popup_page_menu(std::string_view label,
                                     const PageMenu& menu,
                                     std::optional<ViewPoint> at) {
  auto found = windows_.find(label);
  if (found == windows_.end()) {
    return missing_window(label);
  }
  GtkWidget* view = GTK_WIDGET(found->second->view);
  GtkWidget* toplevel = GTK_WIDGET(found->second->window);
  GdkWindow* surface = gtk_widget_get_window(toplevel);
  if (surface == nullptr || !gtk_widget_get_mapped(view)) {
    return fail(fmt::format("window {} is not shown, so no menu can open over it", label));
  }
  GMenu* model = page_model(menu);
  // Run before the widget is built so every item already has its action.
  sync_page_actions();

  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  // The point is the view's; the menu is placed against the window, below any menu bar.
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    // Fractional view coordinates are truncated toward zero.
    gtk_widget_translate_coordinates(view, toplevel, static_cast<int>(at->x),
                                     static_cast<int>(at->y), &rect.x, &rect.y);
  } else if (pointer != nullptr) {
    gdk_window_get_device_position(surface, pointer, &rect.x, &rect.y, nullptr);
  }

  GtkWidget* popup = gtk_menu_new_from_model(G_MENU_MODEL(model));
  gtk_menu_attach_to_widget(GTK_MENU(popup), view, nullptr);
  // A page's call is no input event, yet GTK wants one to take the pointer and keyboard for
  // the menu: give it a button press on the view at the current time.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event holds its own reference to the surface; gdk_event_free releases it.
  trigger->button.window = GDK_WINDOW(g_object_ref(surface));
  trigger->button.time = GDK_CURRENT_TIME;
  // Button 3 is the secondary button, the one for context menus.
  trigger->button.button = 3;
  gdk_event_set_device(trigger, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  open_popups_.emplace_back(menu.key, popup);
  g_signal_connect(popup, "deactivate", G_CALLBACK(on_popup_deactivate), this);
  return {};
}

// The idle callback searches open_popups_ for this popup; if forget_page_menu has already
// destroyed and erased it, nothing is found and the callback just ends.
void GtkBackend::on_popup_deactivate(GtkMenuShell* shell, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  // The chosen item activates after the menu closes: destroy the menu only afterwards.
  struct Later {
    GtkBackend* backend;
    GtkWidget* popup;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        auto* backend = later->backend;
        auto& popups = backend->open_popups_;
        // The entry is erased before the widget is destroyed, and the loop breaks at once because
        // the iterator is no longer valid.
        for (auto it = popups.begin(); it != popups.end(); ++it) {
          if (it->second == later->popup) {
            popups.erase(it);
            gtk_widget_destroy(later->popup);
            // A menu no bar shows goes with its model and actions; the next popup makes them
            // again.
            backend->prune_page_models();
            backend->sync_page_actions();
            // A long menu's widgets were freed in the middle of the heap, where the allocator
            // keeps free pages for itself unless asked to return them.
            malloc_trim(0);
            break;
          }
        }
        // One run only: the source is removed, and its destroy notify deletes the Later data.
        return G_SOURCE_REMOVE;
      },
      new Later{self, GTK_WIDGET(shell)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

// Rebuilds only models still kept; a pruned menu is not re-created here. Tray menus and actions
// are updated either way.
void GtkBackend::update_page_menu(const PageMenu& menu) {
  if (page_models_.contains(menu.key)) {
    page_model(menu);
    if (app_page_menu_ == menu.key) {
      show_application_bar();
    }
  }
  update_tray_menus(menu);
  sync_page_actions();
}

// Destroys the menu's open popups at once instead of waiting for their idle cleanup, then drops
// the model unless a bar still shows it.
void GtkBackend::forget_page_menu(std::uint64_t key) {
  for (auto it = open_popups_.begin(); it != open_popups_.end();) {
    if (it->first == key) {
      gtk_widget_destroy(it->second);
      it = open_popups_.erase(it);
    } else {
      ++it;
    }
  }
  prune_page_models();
  sync_page_actions();
}

void GtkBackend::on_page_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* action = static_cast<PageAction*>(data);
  action->backend->activate_page_item(action->key, action->predefined);
}

// Plain items go to the host by key. The fullscreen item toggles the active window from its
// current state. Any other predefined item runs its standard item if standard_item_for finds one,
// and otherwise does nothing.
void GtkBackend::activate_page_item(std::uint64_t key, std::optional<PredefinedItem> predefined) {
  if (!predefined) {
    host_->backend_page_menu_activated(key);
    return;
  }
  if (*predefined == PredefinedItem::kFullscreen) {
    if (NativeWindow* native = active_window()) {
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(native->window));
      // A window without a surface counts as not fullscreen, so the toggle fullscreens it.
      bool full =
          surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      if (full) {
        gtk_window_unfullscreen(native->window);
      } else {
        gtk_window_fullscreen(native->window);
      }
    }
    return;
  }
  if (auto standard = standard_item_for(*predefined)) {
    run_standard_item(*standard);
  }
}

}  // namespace webshell::gtk
