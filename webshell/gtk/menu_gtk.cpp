// The application menu bar, translated from the toolkit-neutral model: one GMenu per submenu,
// one GSimpleAction per item on the GtkApplication, so every GtkApplicationWindow, present or
// later, shows the same bar and the accelerators work in all of them.

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "backend_gtk.h"

namespace webshell::gtk {

struct GtkBackend::MenuAction {
  GtkBackend* backend;
  std::string id;  // a text item's identifier
  std::optional<StandardItem> standard;
};

namespace {

constexpr std::string_view kBadAccelerator = "the menu accelerator {} is not understood";

struct StandardSpec {
  StandardItem item;
  const char* label;        // with GTK's mnemonic mark
  const char* accelerator;  // nullptr: the focused widget keeps the key
  const char* shown_key;    // shown beside the label without binding it; nullptr: none
};

// Hide, Hide Others and Show All have no counterpart on Linux desktops and are left out. The
// editing items bind no key: the web view already handles those keys itself, in the page's
// own order, and an application accelerator would take them from it. The menu still shows
// the keys, so that they can be learnt there.
constexpr StandardSpec kStandardItems[] = {
    {StandardItem::kAbout, "_About", nullptr, nullptr},
    {StandardItem::kQuit, "_Quit", "<Primary>q", nullptr},
    {StandardItem::kCloseWindow, "_Close Window", "<Primary>w", nullptr},
    {StandardItem::kUndo, "_Undo", nullptr, "<Primary>z"},
    {StandardItem::kRedo, "_Redo", nullptr, "<Primary><Shift>z"},
    {StandardItem::kCut, "Cu_t", nullptr, "<Primary>x"},
    {StandardItem::kCopy, "_Copy", nullptr, "<Primary>c"},
    {StandardItem::kPaste, "_Paste", nullptr, "<Primary>v"},
    {StandardItem::kSelectAll, "Select _All", nullptr, "<Primary>a"},
    {StandardItem::kMinimize, "Mi_nimize", nullptr, nullptr},
    {StandardItem::kMaximize, "Ma_ximize", nullptr, nullptr},
};

const StandardSpec* standard_spec(StandardItem item) {
  for (const auto& standard : kStandardItems) {
    if (standard.item == item) {
      return &standard;
    }
  }
  return nullptr;
}

struct NamedKey {
  std::string_view name;
  guint keyval;
};
constexpr NamedKey kNamedKeys[] = {
    {"Plus", GDK_KEY_plus},
    {"Space", GDK_KEY_space},
    {"Tab", GDK_KEY_Tab},
    {"Enter", GDK_KEY_Return},
    {"Escape", GDK_KEY_Escape},
    {"Backspace", GDK_KEY_BackSpace},
    {"Delete", GDK_KEY_Delete},
    {"Insert", GDK_KEY_Insert},
    {"Home", GDK_KEY_Home},
    {"End", GDK_KEY_End},
    {"PageUp", GDK_KEY_Page_Up},
    {"PageDown", GDK_KEY_Page_Down},
    {"Up", GDK_KEY_Up},
    {"Down", GDK_KEY_Down},
    {"Left", GDK_KEY_Left},
    {"Right", GDK_KEY_Right},
    {"NumpadMultiply", GDK_KEY_KP_Multiply},
    {"NumpadDivide", GDK_KEY_KP_Divide},
    {"NumpadDecimal", GDK_KEY_KP_Decimal},
    {"NumpadAdd", GDK_KEY_KP_Add},
    {"NumpadSubtract", GDK_KEY_KP_Subtract},
    {"Numpad0", GDK_KEY_KP_0},
    {"Numpad1", GDK_KEY_KP_1},
    {"Numpad2", GDK_KEY_KP_2},
    {"Numpad3", GDK_KEY_KP_3},
    {"Numpad4", GDK_KEY_KP_4},
    {"Numpad5", GDK_KEY_KP_5},
    {"Numpad6", GDK_KEY_KP_6},
    {"Numpad7", GDK_KEY_KP_7},
    {"Numpad8", GDK_KEY_KP_8},
    {"Numpad9", GDK_KEY_KP_9},
};

// The US layout's shifted symbols, for when no keymap can be asked.
constexpr std::string_view kUnshifted = "`1234567890-=[]\\;',./";
constexpr std::string_view kShifted = "~!@#$%^&*()_+{}|:\"<>?";

// The key that Shift turns `keyval` into on the current layout (Shift+/ is "?" on US keyboards).
guint shifted_keyval(guint keyval) {
  GdkDisplay* display = gdk_display_get_default();
  // A compositor without a keyboard has no seat, and GDK prints a critical for each keymap
  // asked of it; the US layout answers then.
  GdkKeymap* keymap = display != nullptr && gdk_display_get_default_seat(display) != nullptr
                          ? gdk_keymap_get_for_display(display)
                          : nullptr;
  if (keymap != nullptr) {
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0) {
      guint shifted = 0;
      gboolean found =
          gdk_keymap_translate_keyboard_state(keymap, keys[0].keycode, GDK_SHIFT_MASK,
                                              keys[0].group, &shifted, nullptr, nullptr, nullptr);
      g_free(keys);
      if (found) {
        return shifted;
      }
    }
  }
  gunichar character = gdk_keyval_to_unicode(keyval);
  if (auto at = kUnshifted.find(static_cast<char>(character));
      character < 0x80 && at != std::string_view::npos) {
    return gdk_unicode_to_keyval(static_cast<gunichar>(kShifted[at]));
  }
  return keyval;
}

}  // namespace

// GTK matches the key a press produces, so a shifted symbol is bound as that symbol:
// "<Primary><Shift>slash" would never fire.
Result<std::string> gtk_accelerator(std::string_view text) {
  auto bad = [&] { return fail(fmt::format(fmt::runtime(kBadAccelerator), text)); };
  std::string modifiers;
  bool shift = false;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    if (plus == std::string_view::npos || plus == 0 || plus + 1 == rest.size()) {
      break;
    }
    std::string_view token = rest.substr(0, plus);
    if (token == "CmdOrCtrl") {
      modifiers += "<Primary>";
    } else if (token == "Ctrl") {
      modifiers += "<Control>";
    } else if (token == "Alt") {
      modifiers += "<Alt>";
    } else if (token == "Shift") {
      shift = true;
    } else {
      return bad();
    }
    rest.remove_prefix(plus + 1);
  }

  guint keyval = 0;
  for (const auto& named : kNamedKeys) {
    if (named.name == rest) {
      keyval = named.keyval;
    }
  }
  if (keyval == 0 && rest.size() > 1 && rest[0] == 'F') {
    keyval = gdk_keyval_from_name(std::string(rest).c_str());  // F1 to F24
    keyval = keyval == GDK_KEY_VoidSymbol ? 0 : keyval;
  }
  if (keyval == 0 && g_utf8_validate(rest.data(), static_cast<gssize>(rest.size()), nullptr) &&
      g_utf8_strlen(rest.data(), static_cast<gssize>(rest.size())) == 1) {
    gunichar character = g_unichar_tolower(g_utf8_get_char(rest.data()));
    keyval = gdk_unicode_to_keyval(character);
    if (shift && !g_unichar_isalpha(character)) {
      keyval = shifted_keyval(keyval);
      shift = false;
    }
  }
  const char* name = keyval != 0 ? gdk_keyval_name(keyval) : nullptr;
  if (name == nullptr) {
    return bad();
  }
  std::string accelerator = modifiers + (shift ? "<Shift>" : "") + name;
  guint parsed = 0;
  gtk_accelerator_parse(accelerator.c_str(), &parsed, nullptr);
  if (parsed == 0) {
    return bad();
  }
  return accelerator;
}

// GTK reads an underscore in a menu label as the mark of the next character: the label's own
// underscores are doubled, and the mnemonic's first occurrence gets the mark.
std::string literal_label(std::string_view label, std::string_view mnemonic) {
  std::size_t marked = mnemonic.empty() ? std::string_view::npos : label.find(mnemonic);
  std::string escaped;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (i == marked) {
      escaped += '_';
    }
    escaped += label[i];
    if (label[i] == '_') {
      escaped += '_';
    }
  }
  return escaped;
}

Result<> GtkBackend::add_menu_action(GMenu* section, const MenuItem& item) {
  std::vector<std::string> accelerators;
  std::string label;
  const char* shown_key = nullptr;
  auto action_data = std::make_unique<MenuAction>(MenuAction{this, item.id, std::nullopt});
  if (item.kind == MenuItem::Kind::kStandard) {
    const StandardSpec* standard = standard_spec(item.standard);
    if (standard == nullptr) {
      return {};  // not offered on this platform
    }
    label = standard->label;
    shown_key = standard->shown_key;
    if (standard->accelerator != nullptr) {
      accelerators.emplace_back(standard->accelerator);
    }
    action_data->standard = item.standard;
  } else {
    label = literal_label(item.label, item.mnemonic);
    if (item.accelerator) {
      auto primary = gtk_accelerator(*item.accelerator);
      if (!primary) {
        return std::unexpected(primary.error());
      }
      accelerators.push_back(*primary);
    }
    for (const auto& extra : item.extra_accelerators) {
      auto translated = gtk_accelerator(extra);
      if (!translated) {
        return std::unexpected(translated.error());
      }
      accelerators.push_back(*translated);
    }
  }

  std::string name = fmt::format("menu-item-{}", next_menu_action_++);
  GObjectPtr<GSimpleAction> action(g_simple_action_new(name.c_str(), nullptr));
  g_simple_action_set_enabled(action.get(), item.enabled);
  g_signal_connect_data(
      action.get(), "activate", G_CALLBACK(on_menu_action), action_data.release(),
      [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); },
      static_cast<GConnectFlags>(0));
  g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(action.get()));
  menu_actions_.push_back(name);

  std::string detailed = "app." + name;
  std::vector<const char*> accel_list;
  for (const auto& accelerator : accelerators) {
    accel_list.push_back(accelerator.c_str());
  }
  accel_list.push_back(nullptr);
  gtk_application_set_accels_for_action(application_.get(), detailed.c_str(), accel_list.data());

  GObjectPtr<GMenuItem> entry(g_menu_item_new(label.c_str(), detailed.c_str()));
  if (shown_key != nullptr) {
    g_menu_item_set_attribute(entry.get(), "accel", "s", shown_key);
  }
  g_menu_append_item(section, entry.get());
  return {};
}

void GtkBackend::install_menubar_model() {
  menubar_.reset(g_menu_new());
  gtk_application_set_menubar(application_.get(), G_MENU_MODEL(menubar_.get()));
}

Result<> GtkBackend::set_application_menu(const Menu& menu) {
  if (!application_ || !menubar_) {
    return fail("the application menu can only be installed while the event loop runs");
  }
  // Release the earlier menu's actions and keys before the new ones take their place.
  for (const auto& name : menu_actions_) {
    const char* none[] = {nullptr};
    gtk_application_set_accels_for_action(application_.get(), ("app." + name).c_str(), none);
    g_action_map_remove_action(G_ACTION_MAP(application_.get()), name.c_str());
  }
  menu_actions_.clear();

  GObjectPtr<GMenu> bar(g_menu_new());
  for (const auto& submenu : menu.submenus) {
    GObjectPtr<GMenu> items(g_menu_new());
    // Separators become section boundaries; GTK draws no line for an empty section, so items
    // this platform leaves out cannot produce doubled lines.
    GObjectPtr<GMenu> section(g_menu_new());
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
      }
      section.reset(g_menu_new());
    };
    for (const auto& item : submenu.items) {
      if (item.kind == MenuItem::Kind::kSeparator) {
        close_section();
        continue;
      }
      if (auto added = add_menu_action(section.get(), item); !added) {
        return added;
      }
    }
    close_section();
    GObjectPtr<GMenuItem> entry(g_menu_item_new_submenu(
        literal_label(submenu.label, submenu.mnemonic).c_str(), G_MENU_MODEL(items.get())));
    g_menu_append_item(bar.get(), entry.get());
  }
  // Swap the contents of the model every window already holds: GTK 3 gives a window the
  // application's menu bar model when the window is realised, and a model set later never
  // reaches windows that exist. A page's menu that stands in its place keeps it.
  shell_bar_ = std::move(bar);
  show_application_bar();
  return {};
}

void GtkBackend::on_menu_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  if (action->standard) {
    action->backend->run_standard_item(*action->standard);
  } else {
    action->backend->host_->backend_menu_activated(action->id);
  }
}

NativeWindow* GtkBackend::active_window() {
  GtkWindow* active = gtk_application_get_active_window(application_.get());
  for (const auto& [label, native] : windows_) {
    if (native->window == active) {
      return native.get();
    }
  }
  return nullptr;
}

void GtkBackend::run_standard_item(StandardItem item) {
  if (item == StandardItem::kQuit) {
    host_->backend_exit_requested();
    quit(0);
    return;
  }
  NativeWindow* native = active_window();
  if (item == StandardItem::kAbout) {
    gtk_show_about_dialog(native != nullptr ? native->window : nullptr, "program-name",
                          context_->identity.name.c_str(), "version",
                          context_->identity.version.c_str(), nullptr);
    return;
  }
  if (native == nullptr) {
    return;
  }
  switch (item) {
    case StandardItem::kCloseWindow:
      // Like the window's own close button: the close request is raised first.
      gtk_window_close(native->window);
      break;
    case StandardItem::kUndo:
      webkit_web_view_execute_editing_command(native->view, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case StandardItem::kRedo:
      webkit_web_view_execute_editing_command(native->view, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case StandardItem::kCut:
      webkit_web_view_execute_editing_command(native->view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case StandardItem::kCopy:
      webkit_web_view_execute_editing_command(native->view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case StandardItem::kPaste:
      webkit_web_view_execute_editing_command(native->view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case StandardItem::kSelectAll:
      webkit_web_view_execute_editing_command(native->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    // A window made without a minimise or maximise switch keeps to that here too.
    case StandardItem::kMinimize:
      if (native->options.minimize == WindowButton::kShown) {
        gtk_window_iconify(native->window);
      }
      break;
    case StandardItem::kMaximize:
      if (gtk_window_is_maximized(native->window)) {
        gtk_window_unmaximize(native->window);
      } else if (native->options.maximize == WindowButton::kShown) {
        gtk_window_maximize(native->window);
      }
      break;
    default:
      break;
  }
}

}  // namespace webshell::gtk
