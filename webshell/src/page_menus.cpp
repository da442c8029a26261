/*
 * Keeps the menus, submenus and entries that pages create, and carries out the menu.* commands on
 * them. Each object lives in the PageMenus registry under an id taken from its window's resource
 * table, where a PageMenuHandle holds the id's place; counts per window and across all windows cap
 * how many may exist. Entries form a tree through children and parent links, which insert keeps
 * free of cycles, single-parented and at most kMaxDepth submenus deep. Every change re-renders
 * each displayed menu above the changed entry and hands it to the backend. When a page goes, its
 * objects are withdrawn from wherever they are shown and then closed.
 */
#include "page_menus.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core_commands.h"
#include "resource_table.h"
#include "tray_commands.h"
#include "webshell/accelerator.h"
#include "webshell/app.h"
#include "webshell/arguments.h"

namespace webshell {

namespace {

using nlohmann::json;
using Id = std::uint64_t;

// Every message this module produces.
constexpr auto kNoResource = "there is no menu or tray icon {} in this window";
constexpr auto kNotAMenu = "resource {} is a {}, not a menu";
constexpr auto kNotAnEntry = "resource {} is a menu; only items and submenus go into a menu";
constexpr auto kAlreadyIn = "menu entry {} is already in menu {}; remove it there first";
constexpr auto kInItself = "submenu {} cannot go into itself or into one of its own submenus";
constexpr auto kOutside = "position {} is outside menu {}, which holds {} entries";
constexpr auto kNotIn = "menu entry {} is not in menu {}";
constexpr auto kTooMany =
    "a window may hold at most {} menu entries and tray icons; close some first";
// The names listed here are the names in kPredefined.
constexpr auto kNoPredefined =
    "there is no predefined menu item {}; use separator, copy, cut, paste, select-all, undo, "
    "redo, minimize, maximize, fullscreen, close-window, quit or about";
constexpr auto kUnavailable = "the predefined menu item {} is not available on this platform";
constexpr auto kNoSuchProperty = "menu entry {} is a {} and has no {}";
// Filled with the page's accelerator text and the application-menu entry that already owns the
// key.
constexpr auto kTaken = "the accelerator {} is already the shell's key for {}; choose another";
constexpr auto kOtherWindow = "a page can only use menus in its own window, not in window {}";
constexpr auto kBadIcon = "argument icon of command {} must be an image id or a theme icon name";
constexpr auto kNoImage = "there is no image {} in this window";
constexpr auto kBadItems = "argument item of command {} must be a resource id or a list of them";
constexpr auto kHalfPoint = "command menu.popup needs both x and y, or neither";
constexpr auto kTooManyInAll =
    "the shell may hold at most {} menu entries and tray icons across its windows; close some "
    "first";
constexpr auto kTooDeep =
    "menus may nest at most {} submenus deep, and this would make {}; use fewer levels";

// Enough for any real menu, few enough that a runaway page cannot exhaust the shell.
constexpr std::size_t kMaxPerWindow = 10000;
// The shell-wide cap is twice the per-window one, so at most two windows can reach their own limit
// at once.
constexpr std::size_t kMaxInAll = 20000;
// Real menus nest a few levels; the limit keeps every walk over a menu short and shallow.
constexpr std::size_t kMaxDepth = 16;

// kMenu is a top-level menu: it can be shown, but insert refuses to put it inside another menu.
// kSubmenu both holds entries and sits inside a menu.
enum class Kind { kMenu, kSubmenu, kItem, kCheck, kIcon, kPredefined };

// These words appear in error messages and are also the kind of each handle in the resource table.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kMenu:
      return "menu";
    case Kind::kSubmenu:
      return "submenu";
    case Kind::kItem:
      return "menu item";
    case Kind::kCheck:
      return "check item";
    case Kind::kIcon:
      return "icon item";
    case Kind::kPredefined:
      return "predefined item";
  }
  // Reached only for a value outside the enumeration.
  return "resource";
}

// The kind as menu.items reports it.
std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::kSubmenu:
      return "submenu";
    case Kind::kCheck:
      return "check";
    case Kind::kIcon:
      return "icon";
    case Kind::kPredefined:
      return "predefined";
    default:
      return "item";
  }
}

// name is the word a page passes; label is the default text when the page gives none.
struct Predefined {
  std::string_view name;
  PredefinedItem item;
  std::string_view label;
};
constexpr Predefined kPredefined[] = {
    {"separator", PredefinedItem::kSeparator, ""},
    {"copy", PredefinedItem::kCopy, "Copy"},
    {"cut", PredefinedItem::kCut, "Cut"},
    {"paste", PredefinedItem::kPaste, "Paste"},
    {"select-all", PredefinedItem::kSelectAll, "Select All"},
    {"undo", PredefinedItem::kUndo, "Undo"},
    {"redo", PredefinedItem::kRedo, "Redo"},
    {"minimize", PredefinedItem::kMinimize, "Minimize"},
    {"maximize", PredefinedItem::kMaximize, "Maximize"},
    {"fullscreen", PredefinedItem::kFullscreen, "Fullscreen"},
    {"close-window", PredefinedItem::kCloseWindow, "Close Window"},
    {"quit", PredefinedItem::kQuit, "Quit"},
    {"about", PredefinedItem::kAbout, "About"},
};
// Items only some platforms' menus have.
constexpr std::string_view kElsewhere[] = {"hide", "hide-others", "show-all", "services",
                                           "bring-all-to-front"};

// A menu or menu entry a page made; tray icons are kept apart (tray_commands.cpp).
struct Object {
  std::string owner;  // the window label
  Kind kind = Kind::kItem;
  std::string text;
  json page_id;  // the page's id for the item, or null
  bool enabled = true;
  bool checked = false;
  // Present only when the page gave one and accelerator_argument accepted it.
  std::optional<std::string> accelerator;
  std::shared_ptr<const Icon> icon;  // shared with the image and every other entry showing it
  // A theme icon name; it is set together with icon from a single IconChoice, so at most one of
  // the two is filled.
  std::string icon_name;
  // Meaningful only for kPredefined objects; every other kind leaves it at kSeparator.
  PredefinedItem predefined = PredefinedItem::kSeparator;
  // Ids in display order; each one names another object in the same registry and the same window.
  std::vector<Id> children;
  // Set while the object is inside a menu; insert accepts only objects that have none.
  std::optional<Id> parent;
};

// Holds an id's place in the window's resource table. The menu data itself lives in PageMenus,
// under the same id.
class PageMenuHandle final : public Resource {
 public:
  explicit PageMenuHandle(std::string_view kind) : kind_(kind) {}
  std::string_view kind() const override { return kind_; }

 private:
  // A view: the kinds that add passes come from kind_name's string literals, which outlive the
  // handle.
  std::string_view kind_;
};

struct PageMenus {
  std::map<Id, Object> objects;
  // Menu entries and tray icons, by window and in all.
  std::map<std::string, std::size_t, std::less<>> counts;
  std::size_t total = 0;
  // The menu last shown as the application menu, if any.
  std::optional<Id> app_menu;
  // Keyed by window label: the menu last set for that window's menu bar.
  std::map<std::string, Id, std::less<>> window_menus;
  std::set<Id> popped;  // menus that were opened as context menus
};

// Created on first use, like the image ledger.
PageMenus& registry(App& app) {
  if (!app.has_state<PageMenus>()) {
    app.manage<PageMenus>();
  }
  return app.state<PageMenus>();
}

// Objects of the calling window only: another window's ids look like ids that do not exist.
Result<Object*> owned(App& app, const std::string& label, Id rid) {
  auto& menus = registry(app);
  auto it = menus.objects.find(rid);
  // An id owned by another window fails exactly like an id that does not exist.
  if (it == menus.objects.end() || it->second.owner != label) {
    return fail(fmt::format(kNoResource, rid));
  }
  return &it->second;
}

bool is_menu(Kind kind) {
  return kind == Kind::kMenu || kind == Kind::kSubmenu;
}

// Tray icons are checked first because their ids come from the same table but are not in objects,
// so owned alone would call them missing.
Result<Object*> owned_menu(App& app, const std::string& label, Id rid) {
  if (is_tray(app, label, rid)) {
    return fail(fmt::format(kNotAMenu, rid, "tray icon"));
  }
  auto object = owned(app, label, rid);
  if (object && !is_menu((*object)->kind)) {
    return fail(fmt::format(kNotAMenu, rid, kind_name((*object)->kind)));
  }
  return object;
}

// The id is taken first, so when the caps are reached nothing is stored. The owner is always set
// to the calling window, whatever the object carried.
Result<Id> add(App& app, const std::string& label, Object object) {
  std::string_view kind = kind_name(object.kind);
  auto rid = add_page_object(app, label, kind);
  if (!rid) {
    return rid;
  }
  object.owner = label;
  registry(app).objects.emplace(*rid, std::move(object));
  return rid;
}

// Recursion depth is bounded by kMaxDepth. The node's key is the object's id, the same number
// page_menu_activated looks up when an item is clicked.
PageMenuNode render_node(PageMenus& menus, Id rid) {
  const Object& object = menus.objects.at(rid);
  PageMenuNode node;
  node.key = rid;
  node.text = object.text;
  node.enabled = object.enabled;
  node.checked = object.checked;
  node.accelerator = object.accelerator;
  node.icon = object.icon;
  node.icon_name = object.icon_name;
  node.predefined = object.predefined;
  switch (object.kind) {
    case Kind::kSubmenu:
    case Kind::kMenu:
      node.kind = PageMenuNode::Kind::kSubmenu;
      for (Id child : object.children) {
        node.children.push_back(render_node(menus, child));
      }
      break;
    case Kind::kCheck:
      node.kind = PageMenuNode::Kind::kCheck;
      break;
    case Kind::kPredefined:
      node.kind = PageMenuNode::Kind::kPredefined;
      break;
    default:
      node.kind = PageMenuNode::Kind::kItem;
      break;
  }
  return node;
}

// The root's own text and enabled state are dropped; only its children become the shown menu.
PageMenu render(App& app, Id rid) {
  PageMenuNode root = render_node(registry(app), rid);
  return {rid, std::move(root.children)};
}

// A menu counts as displayed while it is the application menu, has been popped up, is some
// window's menu bar, or is shown by a tray icon.
bool displayed(App& app, Id rid) {
  auto& menus = registry(app);
  if (menus.app_menu == rid || menus.popped.contains(rid)) {
    return true;
  }
  for (const auto& [label, menu] : menus.window_menus) {
    if (menu == rid) {
      return true;
    }
  }
  return tray_shows_menu(app, rid);
}

// How many submenu levels stand below an entry: 0 for an item, 1 for a submenu of items.
std::size_t height(PageMenus& menus, Id rid) {
  std::size_t below = 0;
  const Object& object = menus.objects.at(rid);
  for (Id child : object.children) {
    below = std::max(below, height(menus, child));
  }
  // Only submenus add a level. A submenu holding a submenu of items has height 2; a kMenu would
  // count 0, but it is never inserted.
  return object.kind == Kind::kSubmenu ? below + 1 : 0;
}

// How many submenus an entry put into this menu stands in: the menu itself and those above it.
std::size_t level(PageMenus& menus, Id menu) {
  std::size_t levels = 0;
  for (std::optional<Id> at = menu; at; at = menus.objects.at(*at).parent) {
    // Only submenus count; the top menu adds nothing. Inserting into submenu B inside submenu A
    // inside menu M gives level 2.
    levels += menus.objects.at(*at).kind == Kind::kSubmenu ? 1 : 0;
  }
  return levels;
}

// A change to one entry shows at once wherever a menu holding it is displayed.
void refresh(App& app, Id rid) {
  auto& menus = registry(app);
  std::vector<Id> shown;
  // Walks from the changed entry up to its root and collects every displayed menu along the way,
  // the entry itself included.
  for (std::optional<Id> at = rid; at; at = menus.objects.at(*at).parent) {
    if (displayed(app, *at)) {
      shown.push_back(*at);
    }
  }
  for (Id menu : shown) {
    // Each displayed menu is re-rendered from its own root, so a menu shown in two places is sent
    // separately for each.
    app.backend().update_page_menu(render(app, menu));
  }
}

// "item" appears only for predefined entries, "checked" only for check items, and "id" only when
// the page gave one.
json describe(const Object& object, Id rid) {
  json entry = {{"rid", rid}, {"kind", kind_word(object.kind)}, {"enabled", object.enabled}};
  if (object.kind == Kind::kPredefined) {
    for (const auto& predefined : kPredefined) {
      if (predefined.item == object.predefined) {
        entry["item"] = predefined.name;
      }
    }
  }
  entry["text"] = object.text;
  if (!object.page_id.is_null()) {
    entry["id"] = object.page_id;
  }
  if (object.kind == Kind::kCheck) {
    entry["checked"] = object.checked;
  }
  if (object.accelerator) {
    entry["accelerator"] = *object.accelerator;
  }
  return entry;
}

// Images come from the window's own image resources.
Result<std::shared_ptr<const Icon>> find_image(App& app, const std::string& label, Id rid) {
  auto image = resource_table(app).find_as<ImageResource>(label, rid, "image");
  if (!image) {
    return fail(fmt::format(kNoImage, rid));
  }
  // The icon shown is derived from the image in the window's own resource table.
  return (*image)->shown_icon();
}

}  // namespace

// A null or missing icon gives an empty choice, which set-icon uses to clear the icon. Non-empty
// text is a theme icon name, and a whole number is an image id of this window; anything else,
// including empty text, fails with kBadIcon.
Result<IconChoice> icon_argument(App& app, const Invocation& call) {
  json value = call.arguments.value("icon", json());
  if (value.is_null()) {
    return IconChoice{};
  }
  if (value.is_string() && !value.get<std::string>().empty()) {
    return IconChoice{nullptr, value.get<std::string>()};
  }
  if (auto rid = whole_number(value)) {
    auto image = find_image(app, call.window_label, *rid);
    if (!image) {
      return std::unexpected(image.error());
    }
    return IconChoice{*std::move(image), {}};
  }
  return fail(fmt::format(kBadIcon, call.command));
}

namespace {

// A missing accelerator gives nullopt, which set-accelerator uses to clear it. Given text must
// parse, be allowed for pages, and not already belong to the application menu.
Result<std::optional<std::string>> accelerator_argument(App& app, const Invocation& call) {
  auto text = optional_text_argument(call.arguments, "accelerator");
  if (!text) {
    return std::nullopt;
  }
  auto keys = parse_accelerator(*text);
  if (!keys) {
    return std::unexpected(keys.error());
  }
  if (auto usable = check_page_accelerator(*text, *keys); !usable) {
    return std::unexpected(usable.error());
  }
  if (const auto& menu = app.application_menu()) {
    if (auto owner = accelerator_owner(*menu, *keys)) {
      return fail(fmt::format(kTaken, *text, *owner));
    }
  }
  return text;
}

Result<std::vector<Id>> item_list(const Invocation& call) {
  json value = call.arguments.value("item", json());
  std::vector<Id> items;
  // A single id must be at least 1. Zero, negatives and anything whole_number rejects fall through
  // to the list case or fail.
  if (whole_number(value).value_or(0) >= 1) {
    items.push_back(*whole_number(value));
    return items;
  }
  // An empty array fails, as does an array in which any element is not a whole number of at least
  // 1.
  if (value.is_array() && !value.empty()) {
    for (const auto& item : value) {
      if (whole_number(item).value_or(0) < 1) {
        return fail(fmt::format(kBadItems, call.command));
      }
      items.push_back(*whole_number(item));
    }
    return items;
  }
  return fail(fmt::format(kBadItems, call.command));
}

// Puts entries into a menu at a position, all or none.
Result<json> insert(App& app, const Invocation& call, std::optional<std::size_t> position) {
  auto menu = owned_menu(app, call.window_label, whole_argument(call.arguments, "rid"));
  if (!menu) {
    return std::unexpected(menu.error());
  }
  // Read again here, after owned_menu has accepted it.
  Id menu_id = whole_argument(call.arguments, "rid");
  auto items = item_list(call);
  if (!items) {
    return std::unexpected(items.error());
  }
  std::size_t size = (*menu)->children.size();
  // No position means append. A position equal to the size also appends: in a menu of 3, position
  // 3 works and 4 fails.
  std::size_t at = position.value_or(size);
  if (at > size) {
    return fail(fmt::format(kOutside, at, menu_id, size));
  }
  auto& menus = registry(app);
  // Every entry is checked before any is moved, so one bad id leaves the menu as it was. seen
  // catches an id repeated within the same call, such as [5, 5].
  std::set<Id> seen;
  for (Id rid : *items) {
    if (is_tray(app, call.window_label, rid)) {
      return fail(fmt::format(kNotAMenu, rid, "tray icon"));
    }
    auto item = owned(app, call.window_label, rid);
    if (!item) {
      return std::unexpected(item.error());
    }
    if ((*item)->kind == Kind::kMenu) {
      return fail(fmt::format(kNotAnEntry, rid));
    }
    if ((*item)->parent || seen.contains(rid)) {
      // For a repeat within this call the entry has no parent yet, so the message names the target
      // menu.
      return fail(fmt::format(kAlreadyIn, rid, (*item)->parent.value_or(menu_id)));
    }
    // Walks from the target menu upwards. Finding the entry itself, or one of the target's
    // ancestors, would close a cycle, so the insert is refused.
    for (std::optional<Id> up = menu_id; up; up = menus.objects.at(*up).parent) {
      if (*up == rid) {
        return fail(fmt::format(kInItself, rid));
      }
    }
    // A level of 15 plus an entry of height 2 gives 17, which exceeds the limit of 16 and is
    // refused.
    if (std::size_t depth = level(menus, menu_id) + height(menus, rid); depth > kMaxDepth) {
      return fail(fmt::format(kTooDeep, kMaxDepth, depth));
    }
    seen.insert(rid);
  }
  auto& children = (*menu)->children;
  // The entries go in together at one position and keep the order in which the page listed them.
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  for (Id rid : *items) {
    menus.objects.at(rid).parent = menu_id;
  }
  refresh(app, menu_id);
  return json();
}

// Does nothing for an entry that is in no menu. Otherwise the former parent is refreshed, because
// the entry no longer shows under it.
void detach(App& app, Id rid) {
  auto& menus = registry(app);
  Object& object = menus.objects.at(rid);
  if (!object.parent) {
    return;
  }
  Id parent = *object.parent;
  std::erase(menus.objects.at(parent).children, rid);
  object.parent.reset();
  refresh(app, parent);
}

// Where an entry is a menu shown somewhere, that place goes back to what it showed before.
void withdraw(App& app, Id rid) {
  auto& menus = registry(app);
  if (menus.app_menu == rid) {
    menus.app_menu.reset();
    (void)app.backend().set_application_page_menu(nullptr);
  }
  for (auto it = menus.window_menus.begin(); it != menus.window_menus.end();) {
    if (it->second == rid) {
      (void)app.backend().set_window_page_menu(it->first, nullptr);
      it = menus.window_menus.erase(it);
    } else {
      ++it;
    }
  }
  // Only a menu that was popped up has a backend copy to forget.
  if (menus.popped.erase(rid) > 0) {
    app.backend().forget_page_menu(rid);
  }
  // Any tray icon showing this menu is told it is gone.
  tray_menu_closed(app, rid);
}

// The order matters: the menu is withdrawn from display, then taken out of its parent, then its
// children are freed, and only then is its handle closed and its registry entry erased, since
// remove_page_object needs the owner.
void close_object(App& app, Id rid) {
  auto& menus = registry(app);
  Object& object = menus.objects.at(rid);
  withdraw(app, rid);
  detach(app, rid);
  // Entries of a closed menu stay the page's, free to go into another menu.
  for (Id child : object.children) {
    menus.objects.at(child).parent.reset();
  }
  remove_page_object(app, object.owner, rid);
  menus.objects.erase(rid);
}

Result<json> null_after(Result<> done) {
  if (!done) {
    return std::unexpected(done.error());
  }
  return json();
}

// An entry of the calling window whose property is asked for; a tray icon has none of them.
Result<Object*> owned_entry(App& app, const std::string& label, Id rid, std::string_view property) {
  if (is_tray(app, label, rid)) {
    return fail(fmt::format(kNoSuchProperty, rid, "tray icon", property));
  }
  return owned(app, label, rid);
}

// Runs a change on one entry of the calling window, checks it has the property, then shows it.
using EntryChange = std::function<Result<>(App&, const Invocation&, Object&)>;
Result<json> change(App& app,
                    const Invocation& call,
                    std::string_view property,
                    bool (*has)(Kind),
                    const EntryChange& apply) {
  // The rid has already passed the kId check in invoke_page_menu_command.
  Id rid = whole_argument(call.arguments, "rid");
  auto object = owned_entry(app, call.window_label, rid, property);
  if (!object) {
    return std::unexpected(object.error());
  }
  if (!has((*object)->kind)) {
    return fail(fmt::format(kNoSuchProperty, rid, kind_name((*object)->kind), property));
  }
  // The shown apply functions assign only once their argument is valid, so a failure leaves the
  // entry unchanged and triggers no refresh.
  if (auto applied = apply(app, call, **object); !applied) {
    return std::unexpected(applied.error());
  }
  refresh(app, rid);
  return json();
}

Result<json> read(App& app,
                  const Invocation& call,
                  std::string_view property,
                  bool (*has)(Kind),
                  json (*get)(const Object&)) {
  Id rid = whole_argument(call.arguments, "rid");
  auto object = owned_entry(app, call.window_label, rid, property);
  if (!object) {
    return std::unexpected(object.error());
  }
  if (!has((*object)->kind)) {
    return fail(fmt::format(kNoSuchProperty, rid, kind_name((*object)->kind), property));
  }
  return get(**object);
}

// A kMenu is never shown as an entry, so it has no text of its own.
bool has_text(Kind kind) {
  return kind != Kind::kMenu;
}
bool has_enabled(Kind kind) {
  return kind != Kind::kMenu;
}
bool has_checked(Kind kind) {
  return kind == Kind::kCheck;
}
// Only clickable entries take keys: submenus and predefined items do not.
bool has_accelerator(Kind kind) {
  return kind == Kind::kItem || kind == Kind::kCheck || kind == Kind::kIcon;
}
bool has_icon(Kind kind) {
  return kind == Kind::kIcon;
}

// The window a page names for its menu must be its own.
Result<std::string> own_window(const Invocation& call) {
  // When no label is given, the menu goes to the calling window.
  auto label = optional_text_argument(call.arguments, "label");
  if (label && *label != call.window_label) {
    return fail(fmt::format(kOtherWindow, *label));
  }
  return call.window_label;
}

Result<json> new_entry(App& app, const Invocation& call, Kind kind) {
  Object object;
  object.kind = kind;
  object.text = text_argument(call.arguments, "text");
  object.page_id = call.arguments.value("id", json());
  object.enabled = bool_argument(call.arguments, "enabled", true);
  // Only check items read "checked"; for every other kind the flag stays false.
  object.checked = kind == Kind::kCheck && bool_argument(call.arguments, "checked", false);
  // The accelerator and icon are validated before add, so a bad argument uses up no id and no
  // count.
  auto accelerator = accelerator_argument(app, call);
  if (!accelerator) {
    return std::unexpected(accelerator.error());
  }
  object.accelerator = *accelerator;
  if (kind == Kind::kIcon) {
    auto icon = icon_argument(app, call);
    if (!icon) {
      return std::unexpected(icon.error());
    }
    object.icon = std::move(icon->image);
    object.icon_name = std::move(icon->name);
  }
  auto rid = add(app, call.window_label, std::move(object));
  if (!rid) {
    return std::unexpected(rid.error());
  }
  return *rid;
}

Result<Id> new_predefined(App& app,
                          const std::string& label,
                          std::string_view name,
                          std::optional<std::string> text) {
  for (const auto& predefined : kPredefined) {
    if (predefined.name == name) {
      Object object;
      object.kind = Kind::kPredefined;
      object.predefined = predefined.item;
      // Page text overrides the default label; a separator's default text is empty.
      object.text = text.value_or(std::string(predefined.label));
      return add(app, label, std::move(object));
    }
  }
  if (std::ranges::find(kElsewhere, name) != std::end(kElsewhere)) {
    return fail(fmt::format(kUnavailable, name));
  }
  return fail(fmt::format(kNoPredefined, name));
}

// The platform's usual application menu: the application's own submenu, Edit and Window.
Result<json> default_menu(App& app, const Invocation& call) {
  struct Group {
    std::string text;
    std::vector<std::string_view> items;
  };
  // The first group is named after the application.
  const std::vector<Group> groups = {
      {app.context().identity.name, {"about", "separator", "quit"}},
      {"Edit", {"undo", "redo", "separator", "cut", "copy", "paste", "select-all"}},
      {"Window", {"minimize", "maximize", "separator", "close-window"}},
  };
  const std::string& label = call.window_label;
  // Children are linked directly rather than through insert: every object here is new and the
  // shape is fixed, one submenu level deep.
  auto menu = add(app, label, Object{.kind = Kind::kMenu});
  if (!menu) {
    return std::unexpected(menu.error());
  }
  auto& menus = registry(app);
  for (const auto& group : groups) {
    auto submenu = add(app, label, Object{.kind = Kind::kSubmenu, .text = group.text});
    if (!submenu) {
      return std::unexpected(submenu.error());
    }
    menus.objects.at(*menu).children.push_back(*submenu);
    menus.objects.at(*submenu).parent = *menu;
    for (auto name : group.items) {
      auto item = new_predefined(app, label, name, std::nullopt);
      if (!item) {
        return std::unexpected(item.error());
      }
      menus.objects.at(*submenu).children.push_back(*item);
      menus.objects.at(*item).parent = *submenu;
    }
  }
  return *menu;
}

Result<json> popup(App& app, const Invocation& call) {
  auto label = own_window(call);
  if (!label) {
    return std::unexpected(label.error());
  }
  Id rid = whole_argument(call.arguments, "rid");
  if (auto menu = owned_menu(app, call.window_label, rid); !menu) {
    return std::unexpected(menu.error());
  }
  // x and y must come together; without them at stays empty and the backend is given no point.
  auto x = optional_number_argument(call.arguments, "x");
  auto y = optional_number_argument(call.arguments, "y");
  if (x.has_value() != y.has_value()) {
    return fail(kHalfPoint);
  }
  std::optional<ViewPoint> at;
  if (x) {
    at = ViewPoint{*x, *y};
  }
  // Recorded before the backend call, so the menu counts as displayed even if the popup fails, and
  // later changes refresh it until it is withdrawn.
  registry(app).popped.insert(rid);
  return null_after(app.backend().popup_page_menu(*label, render(app, rid), at));
}

Result<json> set_window_menu(App& app, const Invocation& call) {
  auto label = own_window(call);
  if (!label) {
    return std::unexpected(label.error());
  }
  Id rid = whole_argument(call.arguments, "rid");
  if (auto menu = owned_menu(app, call.window_label, rid); !menu) {
    return std::unexpected(menu.error());
  }
  PageMenu menu = render(app, rid);
  // The menu is passed by pointer; withdraw passes nullptr to take a window's menu bar away.
  if (auto shown = app.backend().set_window_page_menu(*label, &menu); !shown) {
    return std::unexpected(shown.error());
  }
  // Recorded only after the backend accepts it, replacing any menu that was recorded for the
  // window before.
  registry(app).window_menus[*label] = rid;
  return json();
}

Result<json> set_app_menu(App& app, const Invocation& call) {
  Id rid = whole_argument(call.arguments, "rid");
  if (auto menu = owned_menu(app, call.window_label, rid); !menu) {
    return std::unexpected(menu.error());
  }
  PageMenu menu = render(app, rid);
  // Unlike the window menu, the application menu takes no label, and any of the caller's own menus
  // may become it.
  if (auto shown = app.backend().set_application_page_menu(&menu); !shown) {
    return std::unexpected(shown.error());
  }
  registry(app).app_menu = rid;
  return json();
}

using Handler = std::function<Result<json>(App&, const Invocation&)>;

struct Command {
  std::vector<ArgumentSpec> arguments;
  Handler run;
};

// kId lets change, read and the command lambdas read rid with whole_argument without further
// checks.
const std::vector<ArgumentSpec> kRid = {{"rid", ArgumentKind::kId}};
const std::vector<ArgumentSpec> kItemArguments = {{"text", ArgumentKind::kText},
                                                  {"enabled", ArgumentKind::kOptionalBool},
                                                  {"accelerator", ArgumentKind::kOptionalText},
                                                  {"id", ArgumentKind::kOptionalAny}};

// Takes both lists by value and appends more to base, e.g. kRid plus "item".
std::vector<ArgumentSpec> with(std::vector<ArgumentSpec> base, std::vector<ArgumentSpec> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

const std::map<std::string, Command, std::less<>>& commands() {
  // Built once on first use and shared by every call.
  static const std::map<std::string, Command, std::less<>> table = {
      // Creating.
      {"menu.new",
       {{},
        [](App& app, const Invocation& call) -> Result<json> {
          auto rid = add(app, call.window_label, Object{.kind = Kind::kMenu});
          if (!rid) {
            return std::unexpected(rid.error());
          }
          return *rid;
        }}},
      {"menu.default", {{}, default_menu}},
      {"menu.submenu",
       {{{"text", ArgumentKind::kText}, {"enabled", ArgumentKind::kOptionalBool}},
        [](App& app, const Invocation& call) -> Result<json> {
          Object object{.kind = Kind::kSubmenu, .text = text_argument(call.arguments, "text")};
          object.enabled = bool_argument(call.arguments, "enabled", true);
          auto rid = add(app, call.window_label, std::move(object));
          if (!rid) {
            return std::unexpected(rid.error());
          }
          return *rid;
        }}},
      {"menu.item",
       {kItemArguments,
        [](App& app, const Invocation& call) { return new_entry(app, call, Kind::kItem); }}},
      {"menu.check-item",
       {with(kItemArguments, {{"checked", ArgumentKind::kOptionalBool}}),
        [](App& app, const Invocation& call) { return new_entry(app, call, Kind::kCheck); }}},
      {"menu.icon-item",
       {with(kItemArguments, {{"icon", ArgumentKind::kAny}}),
        [](App& app, const Invocation& call) { return new_entry(app, call, Kind::kIcon); }}},
      {"menu.predefined",
       {{{"item", ArgumentKind::kText}, {"text", ArgumentKind::kOptionalText}},
        [](App& app, const Invocation& call) -> Result<json> {
          auto rid = new_predefined(app, call.window_label, text_argument(call.arguments, "item"),
                                    optional_text_argument(call.arguments, "text"));
          if (!rid) {
            return std::unexpected(rid.error());
          }
          return *rid;
        }}},

      // Changing a menu.
      {"menu.append",
       {with(kRid, {{"item", ArgumentKind::kAny}}),
        [](App& app, const Invocation& call) { return insert(app, call, std::nullopt); }}},
      {"menu.prepend",
       {with(kRid, {{"item", ArgumentKind::kAny}}),
        [](App& app, const Invocation& call) { return insert(app, call, 0); }}},
      {"menu.insert",
       {with(kRid, {{"item", ArgumentKind::kAny}, {"position", ArgumentKind::kIndex}}),
        [](App& app, const Invocation& call) {
          return insert(app, call, whole_argument(call.arguments, "position"));
        }}},
      {"menu.remove",
       {with(kRid, {{"item", ArgumentKind::kId}}),
        [](App& app, const Invocation& call) -> Result<json> {
          Id rid = whole_argument(call.arguments, "rid");
          Id item = whole_argument(call.arguments, "item");
          auto menu = owned_menu(app, call.window_label, rid);
          if (!menu) {
            return std::unexpected(menu.error());
          }
          // Ownership of the item needs no separate check: insert only ever puts the caller's own
          // entries into the caller's menus.
          if (std::ranges::find((*menu)->children, item) == (*menu)->children.end()) {
            return fail(fmt::format(kNotIn, item, rid));
          }
          detach(app, item);
          return json();
        }}},
      {"menu.remove-at",
       {with(kRid, {{"position", ArgumentKind::kIndex}}),
        [](App& app, const Invocation& call) -> Result<json> {
          Id rid = whole_argument(call.arguments, "rid");
          std::uint64_t position = whole_argument(call.arguments, "position");
          auto menu = owned_menu(app, call.window_label, rid);
          if (!menu) {
            return std::unexpected(menu.error());
          }
          // Positions count from 0, so in a menu of 3 entries, position 3 fails.
          if (position >= (*menu)->children.size()) {
            return fail(fmt::format(kOutside, position, rid, (*menu)->children.size()));
          }
          Id item = (*menu)->children[position];
          detach(app, item);
          // Answers the removed entry's id; the entry still exists and can go into another menu.
          return item;
        }}},
      {"menu.items",
       {kRid,
        [](App& app, const Invocation& call) -> Result<json> {
          auto menu = owned_menu(app, call.window_label, whole_argument(call.arguments, "rid"));
          if (!menu) {
            return std::unexpected(menu.error());
          }
          json list = json::array();
          for (Id child : (*menu)->children) {
            // Each child is described in menu order.
            list.push_back(describe(registry(app).objects.at(child), child));
          }
          return list;
        }}},

      // One entry's properties.
      {"menu.text",
       {kRid,
        [](App& app, const Invocation& call) {
          return read(app, call, "text", has_text,
                      [](const Object& object) { return json(object.text); });
        }}},
      {"menu.set-text",
       {with(kRid, {{"text", ArgumentKind::kText}}),
        [](App& app, const Invocation& call) {
          return change(app, call, "text", has_text,
                        [](App&, const Invocation& call, Object& object) -> Result<> {
                          object.text = text_argument(call.arguments, "text");
                          return {};
                        });
        }}},
      {"menu.is-enabled",
       {kRid,
        [](App& app, const Invocation& call) {
          return read(app, call, "enabled state", has_enabled,
                      [](const Object& object) { return json(object.enabled); });
        }}},
      {"menu.set-enabled",
       {with(kRid, {{"enabled", ArgumentKind::kBool}}),
        [](App& app, const Invocation& call) {
          return change(app, call, "enabled state", has_enabled,
                        [](App&, const Invocation& call, Object& object) -> Result<> {
                          object.enabled = bool_argument(call.arguments, "enabled", true);
                          return {};
                        });
        }}},
      {"menu.is-checked",
       {kRid,
        [](App& app, const Invocation& call) {
          return read(app, call, "checked state", has_checked,
                      [](const Object& object) { return json(object.checked); });
        }}},
      {"menu.set-checked",
       {with(kRid, {{"checked", ArgumentKind::kBool}}),
        [](App& app, const Invocation& call) {
          return change(app, call, "checked state", has_checked,
                        [](App&, const Invocation& call, Object& object) -> Result<> {
                          object.checked = bool_argument(call.arguments, "checked", false);
                          return {};
                        });
        }}},
      {"menu.accelerator",
       {kRid,
        [](App& app, const Invocation& call) {
          return read(app, call, "accelerator", has_accelerator, [](const Object& object) {
            return object.accelerator ? json(*object.accelerator) : json();
          });
        }}},
      {"menu.set-accelerator",
       {with(kRid, {{"accelerator", ArgumentKind::kOptionalText}}),
        [](App& app, const Invocation& call) {
          return change(app, call, "accelerator", has_accelerator,
                        [](App& app, const Invocation& call, Object& object) -> Result<> {
                          auto accelerator = accelerator_argument(app, call);
                          if (!accelerator) {
                            return std::unexpected(accelerator.error());
                          }
                          object.accelerator = *accelerator;
                          return {};
                        });
        }}},
      {"menu.set-icon",
       {with(kRid, {{"icon", ArgumentKind::kOptionalAny}}),
        [](App& app, const Invocation& call) {
          return change(app, call, "icon", has_icon,
                        [](App& app, const Invocation& call, Object& object) -> Result<> {
                          auto icon = icon_argument(app, call);
                          if (!icon) {
                            return std::unexpected(icon.error());
                          }
                          object.icon = std::move(icon->image);
                          object.icon_name = std::move(icon->name);
                          return {};
                        });
        }}},

      // Using a menu.
      {"menu.set-as-app-menu", {kRid, set_app_menu}},
      {"menu.set-as-window-menu",
       {with(kRid, {{"label", ArgumentKind::kOptionalText}}), set_window_menu}},
      {"menu.popup",
       {with(kRid, {{"label", ArgumentKind::kOptionalText},
                    {"x", ArgumentKind::kOptionalNumber},
                    {"y", ArgumentKind::kOptionalNumber}}),
        popup}},

  };
  return table;
}

}  // namespace

// Unknown commands give nullopt, so another handler can take them.
CommandResult invoke_page_menu_command(App& app, const Invocation& call) {
  auto it = commands().find(call.command);
  if (it == commands().end()) {
    return std::nullopt;
  }
  if (auto checked = check_arguments(call, it->second.arguments); !checked) {
    return std::unexpected(checked.error());
  }
  return it->second.run(app, call);
}

Result<std::uint64_t> add_page_object(App& app, const std::string& label, std::string_view kind) {
  auto& menus = registry(app);
  // operator[] starts a new window's count at zero.
  std::size_t& count = menus.counts[label];
  if (count >= kMaxPerWindow) {
    return fail(fmt::format(kTooMany, kMaxPerWindow));
  }
  if (menus.total >= kMaxInAll) {
    return fail(fmt::format(kTooManyInAll, kMaxInAll));
  }
  ++count;
  ++menus.total;
  // The id comes from the window's resource table, shared with images, so one id never
  // names two things; the handle there stands for the menu entry or icon kept here.
  return resource_table(app).add(label, std::make_unique<PageMenuHandle>(kind));
}

// The count entry is erased at zero, and the handle is closed in the resource table with its
// result ignored.
void remove_page_object(App& app, const std::string& label, std::uint64_t rid) {
  auto& menus = registry(app);
  if (auto count = menus.counts.find(label); count != menus.counts.end() && --count->second == 0) {
    menus.counts.erase(count);
  }
  --menus.total;
  (void)resource_table(app).close(label, rid);
}

// Empty text when the id is not a menu object of this window.
std::string_view page_menu_kind(App& app, const std::string& label, std::uint64_t rid) {
  auto object = owned(app, label, rid);
  return object ? kind_name((*object)->kind) : std::string_view();
}

Result<> check_page_menu(App& app, const std::string& label, std::uint64_t rid) {
  if (auto menu = owned_menu(app, label, rid); !menu) {
    return std::unexpected(menu.error());
  }
  return {};
}

PageMenu render_page_menu(App& app, std::uint64_t rid) {
  return render(app, rid);
}

// Tray icons are tried first. nullopt means neither a tray icon nor a menu object of this window,
// which leaves the caller to close the id elsewhere.
CommandResult close_page_menu_resource(App& app, const std::string& label, std::uint64_t rid) {
  if (auto closed = close_tray(app, label, rid)) {
    return closed;
  }
  if (!owned(app, label, rid)) {
    return std::nullopt;
  }
  close_object(app, rid);
  return json();
}

void page_menu_activated(App& app, std::uint64_t item_key) {
  auto& menus = registry(app);
  auto it = menus.objects.find(item_key);
  // Predefined and disabled items produce no event.
  if (it == menus.objects.end() || it->second.kind == Kind::kPredefined || !it->second.enabled) {
    return;
  }
  Object& item = it->second;
  // Falls back to the entry's rid when the page gave no id of its own.
  json payload = {{"id", item.page_id.is_null() ? json(item_key) : item.page_id},
                  {"rid", item_key}};
  if (item.kind == Kind::kCheck) {
    // A check item is toggled before the event, so the payload carries its new state, e.g. checked
    // true after the first click.
    item.checked = !item.checked;
    payload["checked"] = item.checked;
    refresh(app, item_key);
  }
  deliver_event(app, menus.objects.at(item_key).owner, "menu-item", payload);
}

void release_page_menus(App& app, const std::string& label, PageGone gone) {
  release_trays(app, label);
  if (!app.has_state<PageMenus>()) {
    return;
  }
  auto& menus = registry(app);
  // A closed window's menu bar went with the window itself.
  if (gone == PageGone::kWindowClosed) {
    menus.window_menus.erase(label);
  }
  // The ids are collected first because close_object erases from the map being walked. Each is
  // checked again before it is closed.
  std::vector<Id> owned_ids;
  for (const auto& [rid, object] : menus.objects) {
    if (object.owner == label) {
      owned_ids.push_back(rid);
    }
  }
  for (Id rid : owned_ids) {
    if (menus.objects.contains(rid)) {
      close_object(app, rid);
    }
  }
}

void release_all_page_menus(App& app) {
  release_all_trays(app);
  if (!app.has_state<PageMenus>()) {
    return;
  }
  // The owners are gathered first because release_page_menus erases objects while it runs.
  std::set<std::string> owners;
  for (const auto& [rid, object] : registry(app).objects) {
    owners.insert(object.owner);
  }
  for (const auto& owner : owners) {
    release_page_menus(app, owner, PageGone::kWindowClosed);
  }
}

}  // namespace webshell
