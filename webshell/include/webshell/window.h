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
  enum class Kind { kResized, kScaleFactorChanged, kMoved, kCloseRequested, kDestroyed };
  Kind kind;
  PhysicalSize size{};          // kResized, kScaleFactorChanged: the new inner size
  double scale_factor = 1.0;    // kScaleFactorChanged
  PhysicalPosition position{};  // kMoved: the new outer position
};

using WindowEventListener = std::function<void(const WindowEvent&)>;

}  // namespace webshell
