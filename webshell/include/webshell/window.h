#pragma once

#include <functional>
#include <optional>
#include <string>

#include "webshell/geometry.h"
#include "webshell/icon.h"

namespace webshell {

// What a window's web view shows: a page of some server, or one of the pages built into the
// executable and served from the shell's own origin.
struct WindowUrl {
  enum class Kind { kExternal, kBuiltIn };
  Kind kind = Kind::kExternal;
  std::string value;  // an absolute URL, or a path such as "/startup-error.html"

  static WindowUrl external(std::string url) { return {Kind::kExternal, std::move(url)}; }
  static WindowUrl built_in(std::string path) { return {Kind::kBuiltIn, std::move(path)}; }
};

enum class WindowButton { kShown, kHidden };

struct WindowOptions {
  std::string label;
  WindowUrl url;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  WindowButton minimize = WindowButton::kShown;
  WindowButton maximize = WindowButton::kShown;
  // Empty: the application's default window icon.
  std::optional<Icon> icon;
};

struct WindowEvent {
  enum class Kind {
    kResized,
    kScaleFactorChanged,
    kMoved,
    kCloseRequested,
    kDestroyed,
    // The process that renders the window's page has ended (crash, killed, out of memory); the
    // view keeps its last frame and does nothing until it is navigated or reloaded.
    kPageProcessEnded,
    // The operator followed a link of a built-in page to a built-in action address; the
    // navigation itself did not happen.
    kActionRequested,
    // The view began to show a new page (a load, reload or navigation committed): what the
    // page before it registered, such as its event listeners, is gone with it.
    kPageCommitted,
    // The web engine could not make the window's view (its runtime failed to start, or refused
    // the view): nothing can be shown. Told also for a window not yet created (a prepared
    // one), and possibly once per waiting window; with an empty label when the engine could
    // not be loaded at all, before any window.
    kEngineFailed,
    // The process that renders the window's page stopped answering (the engine may tell it
    // again while it stays so), or answers again. The layer's rule decides what follows; the
    // application hears of it only as kPageProcessEnded once the page has been ended.
    kPageUnresponsive,
    kPageResponsive,
  };
  Kind kind;
  PhysicalSize size{};          // kResized, kScaleFactorChanged: the new inner size
  double scale_factor = 1.0;    // kScaleFactorChanged
  PhysicalPosition position{};  // kMoved: the new outer position
  // kPageProcessEnded, kEngineFailed: the engine's reason, a lower-case phrase;
  // kActionRequested: the
  // action's name, the address's path after the action prefix.
  std::string detail;
};

using WindowEventListener = std::function<void(const WindowEvent&)>;

}  // namespace webshell
