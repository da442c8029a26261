/*
 * Answers the core page commands: application identity, page events, window and web view queries,
 * and path operations done on text alone. Each command is a table entry pairing the arguments it
 * expects with a handler, and arguments are checked before any handler runs. invoke_core_command
 * searches its own table first, then the window query, path and image tables. Event listeners live
 * in app state, keyed by window label: listen hands out ids, emit and emit-to pick windows, and
 * deliver_event runs a dispatch script in each window that has a listener. release_listeners drops
 * all of a window's entries.
 */
#include "core_commands.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "command_table.h"
#include "webshell/app.h"
#include "webshell/arguments.h"
#include "webshell/bridge.h"

namespace webshell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kBadEventName =
    "event name {} may only hold letters, digits and the characters - _ : / .";
constexpr auto kLongEventName = "an event name may be at most {} characters long, not {}";
constexpr auto kTooManyListeners =
    "a window may hold at most {} event listeners; stop listening to some first";
constexpr auto kTooManyListenersInAll =
    "the shell may hold at most {} event listeners across its windows; stop listening to some "
    "first";

// Far more than any page listens to; few enough that a page registering in a loop cannot grow
// the shell without end. Names are short words; a long one is a page's mistake.
constexpr std::size_t kMaxListenersPerWindow = 1024;
// The overall cap is twice the per-window cap, so two windows at their own limit fill it.
constexpr std::size_t kMaxListenersInAll = 2048;
// The length is counted in bytes of the name.
constexpr std::size_t kMaxEventNameLength = 256;

// The listeners pages registered, by window and event name; they go with the page that
// registered them.
struct EventListeners {
  // Maps each window label to a multimap from event name to listener id, so one name may hold many
  // ids in a window.
  std::map<std::string, std::multimap<std::string, std::uint64_t>, std::less<>> by_window;
  // The last id handed out. One counter serves every window and is kept when a window's entries
  // are released.
  std::uint64_t next_id = 0;
};

// Creates the registry on first use, so no caller has to set it up beforehand.
EventListeners& listeners(App& app) {
  if (!app.has_state<EventListeners>()) {
    app.manage<EventListeners>();
  }
  return app.state<EventListeners>();
}

// A window query asks about the calling window unless the page names another.
std::string target(const Invocation& call) {
  return optional_text_argument(call.arguments, "label").value_or(call.window_label);
}

bool valid_event_name(std::string_view name) {
  // An empty name fails. Only ASCII letters, digits and - _ : / . pass, tested by plain char
  // ranges.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '/' || c == '.';
  });
}

Result<> check_event_name(const std::string& name) {
  // Measured first, so the sentence never repeats a name of any length.
  if (name.size() > kMaxEventNameLength) {
    return fail(fmt::format(kLongEventName, kMaxEventNameLength, name.size()));
  }
  if (!valid_event_name(name)) {
    return fail(fmt::format(kBadEventName, name));
  }
  return {};
}

}  // namespace

// Erasing a label with no entries does nothing, and the registry is not created just to be
// emptied.
void release_listeners(App& app, const std::string& label) {
  if (app.has_state<EventListeners>()) {
    app.state<EventListeners>().by_window.erase(label);
  }
}

// Nothing runs unless the window holds at least one listener for this exact event name.
void deliver_event(App& app,
                   const std::string& label,
                   const std::string& event,
                   const json& payload) {
  auto& registry = listeners(app);
  auto window = registry.by_window.find(label);
  if (window == registry.by_window.end() || !window->second.contains(event)) {
    return;
  }
  // The detail travels as a JSON string; ASCII-only text embeds safely in the script.
  json message = {{"event", event}, {"payload", payload}};
  // The message is dumped twice. The first dump gives the message text, and the second turns that
  // text into a quoted, escaped string literal, which the page's listener reads back with
  // JSON.parse.
  json detail = message.dump(-1, ' ', /*ensure_ascii=*/true);
  (void)app.backend().evaluate_script(
      label, fmt::format("window.dispatchEvent(new CustomEvent('webshell:event', {{detail: {}}}));",
                         detail.dump(-1, ' ', /*ensure_ascii=*/true)));
}

namespace {

// only holds the one window label for emit-to, or is empty to reach every window. The event name
// is checked, a missing payload becomes null, and the answer is null whether or not anyone was
// listening.
Result<json> emit(App& app, const Invocation& call, std::optional<std::string> only) {
  std::string event = text_argument(call.arguments, "event");
  if (auto valid = check_event_name(event); !valid) {
    return std::unexpected(valid.error());
  }
  json payload = call.arguments.value("payload", json());
  // Windows are gathered first; deliver_event then skips any of them that holds no listener for
  // this event.
  std::vector<std::string> labels;
  for (const auto& [label, events] : listeners(app).by_window) {
    if (!only || *only == label) {
      labels.push_back(label);
    }
  }
  for (const auto& label : labels) {
    deliver_event(app, label, event, payload);
  }
  return json();
}

using Handler = std::function<Result<json>(App&, const Invocation&)>;

struct Command {
  std::vector<ArgumentSpec> arguments;
  Handler run;
};

// label is optional; when it is absent, the query is about the calling window.
const std::vector<ArgumentSpec> kWindowTarget = {{"label", ArgumentKind::kOptionalText}};
const std::vector<ArgumentSpec> kPath = {{"path", ArgumentKind::kText}};

// A read-only window query: the backend call on the target window, converted to JSON.
template <class T>
Command window_query(Result<T> (Backend::*query)(std::string_view)) {
  // Calls the backend member on the target window and hands its result, value or error, to
  // to_page.
  return {kWindowTarget, [query](App& app, const Invocation& call) {
            return to_page((app.backend().*query)(target(call)));
          }};
}
template <class T, class Convert>
Command window_query(Result<T> (Backend::*query)(std::string_view), Convert convert) {
  // The same, with convert shaping the value; for example, inner_size goes through size_json to
  // become {width, height}.
  return {kWindowTarget, [query, convert](App& app, const Invocation& call) {
            return to_page((app.backend().*query)(target(call)), convert);
          }};
}

// path is always the first expected argument, and any extras follow it. op receives the path as a
// filesystem path, plus the whole call so it can read those extras.
Command path_op(std::function<json(const fs::path&, const Invocation&)> op,
                std::vector<ArgumentSpec> extra = {}) {
  std::vector<ArgumentSpec> arguments = kPath;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return {arguments, [op](App&, const Invocation& call) -> Result<json> {
            return op(fs::path(text_argument(call.arguments, "path")), call);
          }};
}

// Built once on the first call and shared afterwards; std::less<> lets lookups use a string_view
// key.
const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      // Application.
      {"app.name",
       {{},
        [](App& app, const Invocation&) -> Result<json> { return app.context().identity.name; }}},
      {"app.version",
       {{},
        [](App& app, const Invocation&) -> Result<json> {
          return app.context().identity.version;
        }}},
      {"app.identifier",
       {{},
        [](App& app, const Invocation&) -> Result<json> {
          return app.context().identity.identifier;
        }}},
      // A build run from its build tree is not an installed package: no bundle type.
      {"app.bundle-type", {{}, [](App&, const Invocation&) -> Result<json> { return json(); }}},
      {"app.shell-version",
       {{}, [](App&, const Invocation&) -> Result<json> { return std::string(kLayerVersion); }}},
      {"app.supports-multiple-windows",
       {{}, [](App&, const Invocation&) -> Result<json> { return true; }}},

      // Events.
      {"event.listen",
       {{{"event", ArgumentKind::kText}},
        [](App& app, const Invocation& call) -> Result<json> {
          // Checked before any counting, so a bad name is refused without touching the registry.
          std::string event = text_argument(call.arguments, "event");
          if (auto valid = check_event_name(event); !valid) {
            return std::unexpected(valid.error());
          }
          auto& registry = listeners(app);
          // The total is recounted across all windows on every listen.
          std::size_t all = 0;
          for (const auto& [label, events] : registry.by_window) {
            all += events.size();
          }
          // The caller's own window is checked first, so a window at its cap gets the per-window
          // message even when the total is also full.
          if (auto mine = registry.by_window.find(call.window_label);
              mine != registry.by_window.end() && mine->second.size() >= kMaxListenersPerWindow) {
            return fail(fmt::format(kTooManyListeners, kMaxListenersPerWindow));
          }
          if (all >= kMaxListenersInAll) {
            return fail(fmt::format(kTooManyListenersInAll, kMaxListenersInAll));
          }
          // The id comes from the shared counter, so it is unique across windows; the first listen
          // anywhere answers 1.
          std::uint64_t id = ++registry.next_id;
          registry.by_window[call.window_label].emplace(event, id);
          return id;
        }}},
      {"event.unlisten",
       {{{"event", ArgumentKind::kText}, {"id", ArgumentKind::kAny}},
        [](App& app, const Invocation& call) -> Result<json> {
          auto& registry = listeners(app);
          auto window = registry.by_window.find(call.window_label);
          // Unlisten always answers null. An unknown window, an id that is not an unsigned number,
          // or no match under that event name leaves the registry unchanged. Only the first entry
          // carrying the id is erased.
          json id = call.arguments.value("id", json());
          if (window != registry.by_window.end() && id.is_number_unsigned()) {
            auto [first, last] = window->second.equal_range(text_argument(call.arguments, "event"));
            for (auto it = first; it != last; ++it) {
              if (it->second == id.get<std::uint64_t>()) {
                window->second.erase(it);
                break;
              }
            }
          }
          return json();
        }}},
      {"event.emit",
       {{{"event", ArgumentKind::kText}, {"payload", ArgumentKind::kOptionalAny}},
        [](App& app, const Invocation& call) { return emit(app, call, std::nullopt); }}},
      {"event.emit-to",
       {{{"target", ArgumentKind::kText},
         {"event", ArgumentKind::kText},
         {"payload", ArgumentKind::kOptionalAny}},
        [](App& app, const Invocation& call) {
          // Reaches only the named target window, and only if that window holds a listener for the
          // event.
          return emit(app, call, text_argument(call.arguments, "target"));
        }}},

      // Windows: queries only, and the title bar's maximise toggle.
      {"window.labels",
       {{},
        [](App& app, const Invocation&) -> Result<json> { return app.backend().window_labels(); }}},
      {"window.title", window_query(&Backend::title)},
      {"window.inner-size", window_query(&Backend::inner_size, size_json)},
      {"window.outer-position", window_query(&Backend::outer_position, position_json)},
      {"window.scale-factor", window_query(&Backend::scale_factor)},
      {"window.is-focused", window_query(&Backend::is_focused)},
      {"window.is-maximized", window_query(&Backend::is_maximized)},
      {"window.is-minimized", window_query(&Backend::is_minimized)},
      {"window.is-visible", window_query(&Backend::is_visible)},
      {"window.is-decorated", window_query(&Backend::is_decorated)},
      {"window.is-fullscreen", window_query(&Backend::is_fullscreen)},
      {"window.monitors",
       {{},
        [](App& app, const Invocation&) -> Result<json> {
          json list = json::array();
          for (const auto& monitor : app.backend().monitors()) {
            list.push_back(monitor_json(monitor));
          }
          return list;
        }}},
      {"window.current-monitor",
       {kWindowTarget,
        [](App& app, const Invocation& call) -> Result<json> {
          // The window's monitor is the first whose rectangle holds the window's outer top-left
          // corner. The differences are taken in 64 bits so they cannot overflow. For example, a
          // corner at (1930, 10) on a monitor at (1920, 0) of size 1920x1080 gives dx 10 and dy
          // 10, a match. A corner outside every monitor answers null.
          auto position = app.backend().outer_position(target(call));
          if (!position) {
            return std::unexpected(position.error());
          }
          for (const auto& monitor : app.backend().monitors()) {
            std::int64_t dx = std::int64_t{position->x} - monitor.position.x;
            std::int64_t dy = std::int64_t{position->y} - monitor.position.y;
            if (dx >= 0 && dy >= 0 && dx < monitor.size.width && dy < monitor.size.height) {
              return monitor_json(monitor);
            }
          }
          return json();
        }}},
      {"window.toggle-maximize",
       {kWindowTarget,
        [](App& app, const Invocation& call) -> Result<json> {
          // Both state reads must succeed before anything is changed.
          std::string label = target(call);
          auto maximized = app.backend().is_maximized(label);
          if (!maximized) {
            return std::unexpected(maximized.error());
          }
          // Like the title bar's double click: a window made without the switch ignores it.
          auto maximizable = app.backend().is_maximizable(label);
          if (!maximizable) {
            return std::unexpected(maximizable.error());
          }
          // Only a window that is neither maximizable nor maximised is left alone. A maximised
          // window is restored even when it is not maximizable.
          if (!*maximizable && !*maximized) {
            return json();
          }
          if (auto toggled = app.backend().set_maximized(label, !*maximized); !toggled) {
            return std::unexpected(toggled.error());
          }
          return json();
        }}},

      // Web views: one per window, filling it.
      {"webview.labels",
       {{},
        [](App& app, const Invocation&) -> Result<json> { return app.backend().window_labels(); }}},
      {"webview.position",
       window_query(&Backend::webview_bounds,
                    [](const PhysicalBounds& bounds) { return position_json(bounds.position); })},
      {"webview.size",
       window_query(&Backend::webview_bounds,
                    [](const PhysicalBounds& bounds) { return size_json(bounds.size); })},

      // Paths: pure text operations, and the application's base directories.
      {"path.join",
       {{{"paths", ArgumentKind::kTextList}},
        [](App&, const Invocation& call) -> Result<json> {
          // Each part is appended with /=, so an absolute part replaces everything before it, as
          // std::filesystem defines.
          fs::path joined;
          for (const auto& part : text_list_argument(call.arguments, "paths")) {
            joined /= part;
          }
          return joined.string();
        }}},
      {"path.normalize", path_op([](const fs::path& path, const Invocation&) -> json {
         // Purely lexical: . and .. are collapsed without touching the file system.
         return path.lexically_normal().string();
       })},
      {"path.basename", path_op(
                            [](const fs::path& path, const Invocation& call) -> json {
                              // A trailing separator leaves filename empty, so the last directory
                              // name is used; for example, a/b/ gives b.
                              std::string name = path.filename().string();
                              if (name.empty()) {
                                name = path.parent_path().filename().string();
                              }
                              auto ext = optional_text_argument(call.arguments, "ext");
                              // The suffix is cut only when it is not the whole name: notes.txt
                              // with ext .txt gives notes, while .txt with ext .txt stays .txt.
                              if (ext && !ext->empty() && name.ends_with(*ext) && name != *ext) {
                                name.resize(name.size() - ext->size());
                              }
                              return name;
                            },
                            {{"ext", ArgumentKind::kOptionalText}})},
      {"path.dirname", path_op([](const fs::path& path, const Invocation&) -> json {
         return path.parent_path().string();
       })},
      {"path.extname", path_op([](const fs::path& path, const Invocation&) -> json {
         // std::filesystem returns the extension with its dot, which is dropped here. So a.tar.gz
         // gives gz, and a name without an extension gives empty text.
         std::string extension = path.extension().string();
         return extension.empty() ? extension : extension.substr(1);
       })},
      {"path.is-absolute",
       path_op([](const fs::path& path, const Invocation&) -> json { return path.is_absolute(); })},
  };
  return table;
}

}  // namespace

// An empty answer means no table knows the command. A miss in this file's table tries the other
// three in order and stops at the first that answers, whether with a value or an argument error.
CommandResult invoke_core_command(App& app, const Invocation& call) {
  auto it = commands().find(call.command);
  if (it == commands().end()) {
    for (const auto* table : {&window_query_commands(), &path_commands(), &image_commands()}) {
      if (auto answer = run_page_command(*table, app, call)) {
        return answer;
      }
    }
    return std::nullopt;
  }
  if (auto checked = check_arguments(call, it->second.arguments); !checked) {
    return std::unexpected(checked.error());
  }
  return it->second.run(app, call);
}

}  // namespace webshell
