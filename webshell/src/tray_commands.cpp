/*
 * Implements the page-facing tray.* commands. Tray icons live in an app-wide Trays map keyed by
 * ids from add_page_object, each recording its owning window label, the state the backend shows
 * and an optional page menu id. Commands are dispatched from a static table through
 * run_page_command; each change finds the caller's own tray, edits its stored state and re-sends
 * the whole state with its menu rendered afresh. remove keeps the map, the backend and the
 * page-object registry in step, and the public hooks after the table let menu code, window
 * teardown and backend events reach trays.
 */
#include "tray_commands.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "command_table.h"
#include "core_commands.h"
#include "page_menus.h"
#include "webshell/app.h"
#include "webshell/arguments.h"

namespace webshell {

namespace {

using nlohmann::json;
using Id = std::uint64_t;

// Every message this module produces.
constexpr auto kNoResource = "there is no menu or tray icon {} in this window";
constexpr auto kNotATray = "resource {} is a {}, not a tray icon";
// The id strings are unique per window, not across windows.
constexpr auto kTrayIdTaken = "this window already has a tray icon with the id {}";
constexpr auto kTooManyTrays = "a window may show at most {} tray icons; remove one first";
constexpr auto kTooManyTraysInAll =
    "the shell may show at most {} tray icons across its windows; remove one first";

// A program shows one or two tray icons; each costs the desktop's panel a slot and the shell a
// bus name, so far fewer are allowed than menu entries.
constexpr std::size_t kMaxTraysPerWindow = 16;
// Limits enforced by new_tray: 16 per window and 64 across all windows.
constexpr std::size_t kMaxTrays = 64;

// The menu holds the id of a page menu; show renders it each time instead of storing the
// rendering.
struct Tray {
  std::string owner;  // the window label
  TrayIconState shown;
  std::optional<Id> menu;
};

struct Trays {
  std::map<Id, Tray> by_id;
};

// Created on first use; the public hooks test has_state first so that merely asking does not
// create it.
Trays& trays(App& app) {
  if (!app.has_state<Trays>()) {
    app.manage<Trays>();
  }
  return app.state<Trays>();
}

// Tray icons of the calling window only: another window's ids look like ids that do not exist.
Result<Tray*> owned_tray(App& app, const std::string& label, Id rid) {
  // Another window's tray falls through to the not-found message; a rid naming one of the caller's
  // menus reports that kind instead.
  auto& all = trays(app).by_id;
  if (auto it = all.find(rid); it != all.end() && it->second.owner == label) {
    return &it->second;
  }
  if (auto kind = page_menu_kind(app, label, rid); !kind.empty()) {
    return fail(fmt::format(kNotATray, rid, kind));
  }
  return fail(fmt::format(kNoResource, rid));
}

// A linear scan over every tray, filtered to the caller's window.
std::optional<Id> tray_by_id(App& app, const std::string& label, const std::string& id) {
  for (const auto& [rid, tray] : trays(app).by_id) {
    if (tray.owner == label && tray.shown.id == id) {
      return rid;
    }
  }
  return std::nullopt;
}

Result<std::optional<Id>> tray_menu_argument(App& app, const Invocation& call) {
  // An absent or null menu means no menu; any other value becomes an id, 0 when whole_number
  // yields none, and check_page_menu decides whether the caller owns such a menu.
  json value = call.arguments.value("menu", json());
  if (value.is_null()) {
    return std::nullopt;
  }
  Id rid = whole_number(value).value_or(0);
  if (auto menu = check_page_menu(app, call.window_label, rid); !menu) {
    return std::unexpected(menu.error());
  }
  return rid;
}

// The tray icon as the backend shows it, its menu rendered now.
Result<> show(App& app, Id rid, const Tray& tray) {
  // A copy, so the rendered menu goes only to the backend and never into the stored Tray.
  TrayIconState state = tray.shown;
  if (tray.menu) {
    state.menu = render_page_menu(app, *tray.menu);
  }
  return app.backend().set_tray_icon(rid, state);
}

void remove(App& app, Id rid) {
  auto& all = trays(app).by_id;
  // The entry leaves the map before the backend and the page-object registry are told, and the
  // owner is read from the extracted node.
  auto node = all.extract(rid);
  app.backend().remove_tray_icon(rid);
  remove_page_object(app, node.mapped().owner, rid);
}

Result<json> new_tray(App& app, const Invocation& call) {
  // Icon, menu, id uniqueness and both caps are checked before any state changes, so a refused
  // call leaves nothing behind.
  Tray tray{.owner = call.window_label};
  auto icon = icon_argument(app, call);
  if (!icon) {
    return std::unexpected(icon.error());
  }
  auto menu = tray_menu_argument(app, call);
  if (!menu) {
    return std::unexpected(menu.error());
  }
  tray.menu = *menu;
  tray.shown.icon = std::move(icon->image);
  tray.shown.icon_name = std::move(icon->name);
  tray.shown.tooltip = optional_text_argument(call.arguments, "tooltip").value_or("");
  tray.shown.title = optional_text_argument(call.arguments, "title").value_or("");
  tray.shown.menu_on_left_click = bool_argument(call.arguments, "showMenuOnLeftClick", true);
  auto id = optional_text_argument(call.arguments, "id");
  if (id && tray_by_id(app, call.window_label, *id)) {
    return fail(fmt::format(kTrayIdTaken, *id));
  }
  auto& all = trays(app).by_id;
  auto mine = std::ranges::count_if(
      all, [&](const auto& entry) { return entry.second.owner == call.window_label; });
  if (static_cast<std::size_t>(mine) >= kMaxTraysPerWindow) {
    return fail(fmt::format(kTooManyTrays, kMaxTraysPerWindow));
  }
  if (all.size() >= kMaxTrays) {
    return fail(fmt::format(kTooManyTraysInAll, kMaxTrays));
  }
  auto rid = add_page_object(app, call.window_label, "tray icon");
  if (!rid) {
    return std::unexpected(rid.error());
  }
  // Without an explicit id the tray gets one from its rid: rid 5 gives "tray-5".
  tray.shown.id = id.value_or(fmt::format("tray-{}", *rid));
  Tray& stored = all.emplace(*rid, std::move(tray)).first->second;
  // If the backend refuses, both the map entry and the page object are undone.
  if (auto shown = show(app, *rid, stored); !shown) {
    all.erase(*rid);
    remove_page_object(app, call.window_label, *rid);
    return std::unexpected(shown.error());
  }
  return *rid;
}

// Changes one field of the calling window's tray icon and shows it.
using TrayChange = std::function<Result<>(App&, const Invocation&, Tray&)>;
Result<json> change(App& app, const Invocation& call, const TrayChange& apply) {
  Id rid = whole_argument(call.arguments, "rid");
  auto tray = owned_tray(app, call.window_label, rid);
  if (!tray) {
    return std::unexpected(tray.error());
  }
  if (auto applied = apply(app, call, **tray); !applied) {
    return std::unexpected(applied.error());
  }
  (void)show(app, rid, **tray);
  return json();
}

// A change of one text or switch of the icon, read from the argument of that name (a literal).
PageCommand text_change(std::string_view name, std::string TrayIconState::*field) {
  // name is kept as a view inside the handler, hence the literal requirement; an absent text
  // stores an empty string.
  return {{{"rid", ArgumentKind::kId}, {name, ArgumentKind::kOptionalText}},
          [name, field](App& app, const Invocation& call) {
            return change(app, call, [&](App&, const Invocation&, Tray& tray) -> Result<> {
              tray.shown.*field = optional_text_argument(call.arguments, name).value_or("");
              return {};
            });
          }};
}
PageCommand switch_change(std::string_view name, bool TrayIconState::*field) {
  return {{{"rid", ArgumentKind::kId}, {name, ArgumentKind::kBool}},
          [name, field](App& app, const Invocation& call) {
            return change(app, call, [&](App&, const Invocation&, Tray& tray) -> Result<> {
              // An absent switch counts as true.
              tray.shown.*field = bool_argument(call.arguments, name, true);
              return {};
            });
          }};
}
// Accepted for pages written for other platforms; nothing here uses what they set.
PageCommand accepted(std::string_view name, ArgumentKind kind) {
  // Checks the rid and arguments and re-shows the tray unchanged.
  return {{{"rid", ArgumentKind::kId}, {name, kind}}, [](App& app, const Invocation& call) {
            return change(app, call, [](App&, const Invocation&, Tray&) { return Result<>(); });
          }};
}

const PageCommands& commands() {
  static const PageCommands table = {
      {"tray.new",
       {{{"id", ArgumentKind::kOptionalText},
         {"icon", ArgumentKind::kOptionalAny},
         {"menu", ArgumentKind::kOptionalAny},
         {"tooltip", ArgumentKind::kOptionalText},
         {"title", ArgumentKind::kOptionalText},
         {"showMenuOnLeftClick", ArgumentKind::kOptionalBool},
         {"tempDirPath", ArgumentKind::kOptionalText}},
        new_tray}},
      {"tray.get-by-id",
       {{{"id", ArgumentKind::kText}},
        [](App& app, const Invocation& call) -> Result<json> {
          auto rid = tray_by_id(app, call.window_label, text_argument(call.arguments, "id"));
          // null when the caller has no tray with that id.
          return rid ? json(*rid) : json();
        }}},
      {"tray.remove-by-id",
       {{{"id", ArgumentKind::kText}},
        [](App& app, const Invocation& call) -> Result<json> {
          auto rid = tray_by_id(app, call.window_label, text_argument(call.arguments, "id"));
          if (rid) {
            remove(app, *rid);
          }
          // Reports whether a tray was removed; an unknown id is not an error.
          return rid.has_value();
        }}},
      {"tray.set-icon",
       {{{"rid", ArgumentKind::kId}, {"icon", ArgumentKind::kOptionalAny}},
        [](App& app, const Invocation& call) {
          return change(app, call, [](App& app, const Invocation& call, Tray& tray) -> Result<> {
            auto icon = icon_argument(app, call);
            if (!icon) {
              return std::unexpected(icon.error());
            }
            tray.shown.icon = std::move(icon->image);
            tray.shown.icon_name = std::move(icon->name);
            return {};
          });
        }}},
      // Only platforms with template images would use it.
      {"tray.set-icon-as-template", accepted("asTemplate", ArgumentKind::kBool)},
      {"tray.set-menu",
       {{{"rid", ArgumentKind::kId}, {"menu", ArgumentKind::kOptionalAny}},
        [](App& app, const Invocation& call) {
          return change(app, call, [](App& app, const Invocation& call, Tray& tray) -> Result<> {
            auto menu = tray_menu_argument(app, call);
            if (!menu) {
              return std::unexpected(menu.error());
            }
            tray.menu = *menu;
            return {};
          });
        }}},
      {"tray.set-tooltip", text_change("tooltip", &TrayIconState::tooltip)},
      {"tray.set-title", text_change("title", &TrayIconState::title)},
      {"tray.set-visible", switch_change("visible", &TrayIconState::visible)},
      {"tray.set-show-menu-on-left-click",
       switch_change("enabled", &TrayIconState::menu_on_left_click)},
      // Icons travel without files here.
      {"tray.set-temp-dir-path", accepted("path", ArgumentKind::kOptionalText)},
      {"tray.is-hosted",
       {{{"rid", ArgumentKind::kId}},
        [](App& app, const Invocation& call) -> Result<json> {
          Id rid = whole_argument(call.arguments, "rid");
          if (auto tray = owned_tray(app, call.window_label, rid); !tray) {
            return std::unexpected(tray.error());
          }
          // Asked of the backend only after the rid is confirmed as the caller's tray.
          auto hosted = app.backend().tray_icon_hosted(rid);
          if (!hosted) {
            return std::unexpected(hosted.error());
          }
          return *hosted;
        }}},
  };
  return table;
}

}  // namespace

CommandResult invoke_tray_command(App& app, const Invocation& call) {
  return run_page_command(commands(), app, call);
}

CommandResult close_tray(App& app, const std::string& label, std::uint64_t rid) {
  if (!is_tray(app, label, rid)) {
    // nullopt, not an error, so the caller can try other resource kinds for this rid.
    return std::nullopt;
  }
  remove(app, rid);
  return json();
}

bool is_tray(App& app, const std::string& label, std::uint64_t rid) {
  if (!app.has_state<Trays>()) {
    return false;
  }
  auto& all = trays(app).by_id;
  auto it = all.find(rid);
  return it != all.end() && it->second.owner == label;
}

void page_tray_event(App& app, std::uint64_t tray_key, const TrayEvent& event) {
  auto& all = trays(app).by_id;
  auto it = all.find(tray_key);
  // Events for a tray already removed are dropped.
  if (it == all.end()) {
    return;
  }
  std::string_view name = "tray-click";
  switch (event.kind) {
    case TrayEvent::Kind::kClick:
      break;
    case TrayEvent::Kind::kDoubleClick:
      name = "tray-double-click";
      break;
    case TrayEvent::Kind::kEnter:
      name = "tray-enter";
      break;
    case TrayEvent::Kind::kLeave:
      name = "tray-leave";
      break;
  }
  json payload = {{"id", it->second.shown.id},
                  {"rid", tray_key},
                  {"position", {{"x", event.position.x}, {"y", event.position.y}}}};
  if (!event.button.empty()) {
    payload["button"] = event.button;
  }
  // Delivered only to the window that owns the tray.
  deliver_event(app, it->second.owner, std::string(name), payload);
}

bool tray_shows_menu(App& app, std::uint64_t menu) {
  return app.has_state<Trays>() && std::ranges::any_of(trays(app).by_id, [&](const auto& entry) {
           return entry.second.menu == menu;
         });
}

void tray_menu_closed(App& app, std::uint64_t menu) {
  if (!app.has_state<Trays>()) {
    return;
  }
  for (auto& [rid, tray] : trays(app).by_id) {
    if (tray.menu == menu) {
      // The tray forgets the closed menu and is re-shown without it; show errors are ignored.
      tray.menu.reset();
      (void)show(app, rid, tray);
    }
  }
}

void release_trays(App& app, const std::string& label) {
  if (!app.has_state<Trays>()) {
    return;
  }
  // Collected first, because remove erases from the map being iterated.
  std::vector<Id> owned;
  for (const auto& [rid, tray] : trays(app).by_id) {
    if (tray.owner == label) {
      owned.push_back(rid);
    }
  }
  for (Id rid : owned) {
    remove(app, rid);
  }
}

void release_all_trays(App& app) {
  if (!app.has_state<Trays>()) {
    return;
  }
  // Each pass removes the first entry, so the loop ends once the map is empty.
  while (!trays(app).by_id.empty()) {
    remove(app, trays(app).by_id.begin()->first);
  }
}

}  // namespace webshell
