// Window and web view queries beyond the core set, and the developer-tools toggle.

#include <fmt/format.h>

#include "command_table.h"
#include "webshell/app.h"
#include "webshell/bridge.h"

namespace webshell {

namespace {

using nlohmann::json;

// Filled with the invoked command's name and the reason passed to not_on_this_platform.
constexpr auto kNotOnThisPlatform = "the command {} is not available on this platform: {}";
constexpr auto kNoWindow = "window {} not found";
constexpr auto kDevtoolsOff =
    "developer tools are off; start the shell with --devtools to turn them on";

// The single optional label that target_window reads to pick the window a query is about.
const std::vector<ArgumentSpec> kWindowTarget = {{"label", ArgumentKind::kOptionalText}};

// Every query names a window, even one whose answer is the desktop's: a page asking about a
// window that is gone learns that it is gone.
Result<std::string> existing_target(App& app, const Invocation& call) {
  std::string label = target_window(call);
  if (!app.backend().has_window(label)) {
    return fail(fmt::format(kNoWindow, label));
  }
  return label;
}

// Builds the query for one boolean field of the window's traits, chosen by member pointer, so each
// is-* command differs only in that field; the backend's result and the field's value reach the
// page through to_page.
PageCommand trait(bool WindowTraits::*member) {
  return {kWindowTarget, [member](App& app, const Invocation& call) {
            return to_page(app.backend().traits(target_window(call)),
                           [member](const WindowTraits& traits) { return json(traits.*member); });
          }};
}

// Queries that mobile systems answer and desktops have nothing for.
PageCommand not_on_this_platform(std::string_view why) {
  // The lambda keeps why as a string_view; both callers pass string literals, which live for the
  // whole program.
  return {kWindowTarget, [why](App&, const Invocation& call) -> Result<json> {
            return fail(fmt::format(kNotOnThisPlatform, call.command, why));
          }};
}

// Half-open test: the left and top edges are inside, the right and bottom edges belong to the
// neighbour. For a monitor at x 1920 and 1920 wide, x 3839 is inside and x 3840 is not.
bool contains(const Monitor& monitor, std::int64_t x, std::int64_t y) {
  std::int64_t dx = x - monitor.position.x;
  std::int64_t dy = y - monitor.position.y;
  return dx >= 0 && dy >= 0 && dx < monitor.size.width && dy < monitor.size.height;
}

}  // namespace

// Built on the first call as a function-local static and shared by every later caller.
const PageCommands& window_query_commands() {
  static const PageCommands table = {
      {"window.theme",
       {kWindowTarget,
        [](App& app, const Invocation& call) -> Result<json> {
          // The theme is the desktop's and is asked without a label; the label is checked only so
          // that a page asking about a closed window gets an error.
          auto label = existing_target(app, call);
          if (!label) {
            return std::unexpected(label.error());
          }
          return std::string(theme_name(app.backend().theme()));
        }}},
      {"window.inner-position",
       {kWindowTarget,
        [](App& app, const Invocation& call) {
          return to_page(app.backend().inner_position(target_window(call)), position_json);
        }}},
      {"window.outer-size",
       {kWindowTarget,
        [](App& app, const Invocation& call) {
          return to_page(app.backend().outer_size(target_window(call)), size_json);
        }}},
      {"window.is-enabled", trait(&WindowTraits::enabled)},
      {"window.is-always-on-top", trait(&WindowTraits::always_on_top)},
      {"window.is-closable", trait(&WindowTraits::closable)},
      {"window.is-maximizable", trait(&WindowTraits::maximizable)},
      {"window.is-minimizable", trait(&WindowTraits::minimizable)},
      {"window.is-resizable", trait(&WindowTraits::resizable)},
      {"window.primary-monitor",
       {{},
        [](App& app, const Invocation&) -> Result<json> {
          // Having no primary monitor is no error: the page gets a JSON null.
          auto monitor = app.backend().primary_monitor();
          return monitor ? monitor_json(*monitor) : json();
        }}},
      {"window.monitor-from-point",
       {{{"x", ArgumentKind::kAny}, {"y", ArgumentKind::kAny}},
        [](App& app, const Invocation& call) -> Result<json> {
          // Both coordinates must fit in 32 bits; a value outside that range is refused with
          // integer_argument's error before any monitor is looked at.
          auto x = integer_argument(call, "x", INT32_MIN, INT32_MAX);
          if (!x) {
            return std::unexpected(x.error());
          }
          auto y = integer_argument(call, "y", INT32_MIN, INT32_MAX);
          if (!y) {
            return std::unexpected(y.error());
          }
          // The first listed monitor that holds the point wins; a point on no monitor gives null,
          // not an error.
          for (const auto& monitor : app.backend().monitors()) {
            if (contains(monitor, *x, *y)) {
              return monitor_json(monitor);
            }
          }
          return json();
        }}},
      {"window.cursor-position",
       {{},
        [](App& app, const Invocation&) {
          return to_page(app.backend().cursor_position(), position_json);
        }}},
      {"window.activity-id", not_on_this_platform("activities belong to mobile systems")},
      {"window.scene-id", not_on_this_platform("scenes belong to mobile systems")},

      {"webview.toggle-devtools",
       {kWindowTarget,
        [](App& app, const Invocation& call) -> Result<json> {
          // Refused whenever the shell was started without developer tools, whichever window is
          // named.
          if (!app.context().developer_tools) {
            return fail(kDevtoolsOff);
          }
          return to_page(app.backend().toggle_devtools(target_window(call)));
        }}},
  };
  return table;
}

}  // namespace webshell
