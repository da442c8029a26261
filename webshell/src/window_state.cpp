#include "webshell/window_state.h"

#include <algorithm>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "webshell/app.h"
#include "webshell/arguments.h"
#include "webshell/atomic_file.h"
#include "webshell/bridge.h"
#include "webshell/files.h"

namespace webshell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kInvalidFlags = "Invalid state flags bits: {}";
constexpr std::string_view kNoWindow = "Couldn't find window with label: {}";

using Handler = std::function<Result<json>(WindowStatePlugin&, App&, const Invocation&)>;

struct Command {
  std::vector<ArgumentSpec> arguments;
  Handler run;
};

// The page commands, checked against what they expect as every other command is.
const std::map<std::string, Command, std::less<>>& commands();

bool touches_monitor(PhysicalPosition position,
                     PhysicalSize size,
                     const std::vector<Monitor>& monitors) {
  // A window without a recorded size still has its corner somewhere.
  std::int64_t left = position.x;
  std::int64_t top = position.y;
  std::int64_t right = left + std::max<std::int64_t>(size.width, 1);
  std::int64_t bottom = top + std::max<std::int64_t>(size.height, 1);
  return std::ranges::any_of(monitors, [&](const Monitor& monitor) {
    std::int64_t m_left = monitor.position.x;
    std::int64_t m_top = monitor.position.y;
    std::int64_t m_right = m_left + monitor.size.width;
    std::int64_t m_bottom = m_top + monitor.size.height;
    return left < m_right && m_left < right && top < m_bottom && m_top < bottom;
  });
}

// A state's flags, all of them when the page gives none.
Result<StateFlags> flags_argument(const json& arguments) {
  auto flags = count_argument(arguments, "flags");
  return flags ? check_state_flags(*flags) : Result<StateFlags>(kStateAll);
}

}  // namespace

Result<StateFlags> check_state_flags(std::uint64_t bits) {
  if (bits > kStateAll) {
    return fail(fmt::format(fmt::runtime(kInvalidFlags), bits));
  }
  return static_cast<StateFlags>(bits);
}

WindowStatePlugin::WindowStatePlugin(WindowStateOptions options) : options_(std::move(options)) {}

std::string WindowStatePlugin::key_of(std::string_view label) const {
  return options_.map_label ? options_.map_label(label) : std::string(label);
}

bool WindowStatePlugin::excluded(std::string_view label) const {
  return options_.excluded_labels.contains(label);
}

WindowRecords WindowStatePlugin::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

Result<fs::path> WindowStatePlugin::file_path(App& app) const {
  auto root = app.data_root();
  if (!root) {
    return root;
  }
  return *root / options_.file_name;
}

void WindowStatePlugin::on_build(App&) {
  // The data root is settled during set-up, after the build: the file is read when it is
  // first needed.
}

void WindowStatePlugin::load(App& app) {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(loaded_, true)) {
      return;
    }
  }
  // A missing, unreadable or unusable file means a first run; nothing to report.
  auto path = file_path(app);
  if (!path) {
    return;
  }
  auto text = read_window_state_file(*path);
  if (!text) {
    return;
  }
  if (auto records = parse_window_state(*text)) {
    std::lock_guard lock(mutex_);
    records_ = std::move(*records);
  }
}

void WindowStatePlugin::on_window_created(App& app, const std::string& label) {
  load(app);
  if (excluded(label)) {
    return;
  }
  tracked_any_ = true;
  std::optional<WindowRecord> saved;
  {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(key_of(label)); it != records_.end() && !it->second.empty()) {
      saved = it->second;
    }
  }
  if (saved) {
    if (!options_.skip_initial_restore_labels.contains(label)) {
      apply(app, label, *saved, options_.flags);
    }
    return;
  }
  // Start the record from the window as it was made. The previous position is the current
  // one: there has been no move yet.
  Backend& backend = app.backend();
  WindowRecord fresh;
  if (auto size = backend.inner_size(label)) {
    fresh.width = size->width;
    fresh.height = size->height;
  }
  // Where the platform places windows itself (Wayland) a client cannot know where they are:
  // any position it reads is made up, and none is recorded.
  if (auto position = backend.outer_position(label); position && backend.can_position_windows()) {
    fresh.x = fresh.prev_x = position->x;
    fresh.y = fresh.prev_y = position->y;
  }
  fresh.maximized = backend.is_maximized(label).value_or(false);
  fresh.decorated = backend.is_decorated(label).value_or(true);
  fresh.fullscreen = backend.is_fullscreen(label).value_or(false);
  // The backend shows every window once it has been created; it may not be shown yet.
  fresh.visible = true;
  std::lock_guard lock(mutex_);
  records_[key_of(label)] = fresh;
}

void WindowStatePlugin::apply(App& app,
                              const std::string& label,
                              const WindowRecord& record,
                              StateFlags flags) {
  {
    std::lock_guard lock(mutex_);
    applying_.insert(label);
    if (record.maximized || record.fullscreen) {
      off_normal_.insert(key_of(label));
    }
  }
  // Window errors are dropped: a window that cannot take its record stays usable as it is.
  Backend& backend = app.backend();
  if (flags & kStateDecorations) {
    (void)backend.set_decorated(label, record.decorated);
  }
  if ((flags & kStatePosition) && backend.can_position_windows()) {
    // A maximized or fullscreen window's own position is the one that state gives it; it is
    // placed at its normal position so that it returns there when the state ends.
    bool filling = record.maximized || record.fullscreen;
    PhysicalPosition target = filling ? PhysicalPosition{record.prev_x, record.prev_y}
                                      : PhysicalPosition{record.x, record.y};
    // Monitors come and go between runs; a window placed where none is would be unreachable.
    if (touches_monitor(target, {record.width, record.height}, backend.monitors())) {
      (void)backend.set_outer_position(label, target);
    }
  }
  if ((flags & kStateSize) && record.width > 0 && record.height > 0) {
    (void)backend.set_inner_size(label, {record.width, record.height});
  }
  if ((flags & kStateMaximized) && record.maximized) {
    (void)backend.set_maximized(label, true);
  }
  if ((flags & kStateFullscreen) && record.fullscreen) {
    (void)backend.set_fullscreen(label, true);
  }
  if ((flags & kStateVisible) && record.visible) {
    (void)backend.show(label);
    (void)backend.focus(label);
  }
  std::lock_guard lock(mutex_);
  applying_.erase(label);
}

void WindowStatePlugin::refresh(App& app, const std::string& label, StateFlags flags) {
  Backend& backend = app.backend();
  auto maximized = backend.is_maximized(label);
  if (!maximized) {
    return;  // the window is gone, or cannot be asked; keep what is known
  }
  auto minimized = backend.is_minimized(label);
  auto fullscreen = backend.is_fullscreen(label);
  auto decorated = backend.is_decorated(label);
  auto visible = backend.is_visible(label);
  // A maximized, fullscreen or minimized window's geometry is not the one it returns to.
  bool normal = !*maximized && minimized && !*minimized && fullscreen && !*fullscreen;
  std::optional<PhysicalSize> size;
  if (auto inner = backend.inner_size(label);
      normal && inner && inner->width > 0 && inner->height > 0) {
    size = *inner;
  }
  std::optional<PhysicalPosition> position;
  if (auto outer = backend.outer_position(label);
      normal && outer && backend.can_position_windows()) {
    position = *outer;
  }

  std::lock_guard lock(mutex_);
  WindowRecord& record = records_[key_of(label)];
  if (flags & kStateMaximized) {
    record.maximized = *maximized;
  }
  if ((flags & kStateFullscreen) && fullscreen) {
    record.fullscreen = *fullscreen;
  }
  if ((flags & kStateDecorations) && decorated) {
    record.decorated = *decorated;
  }
  if ((flags & kStateVisible) && visible) {
    record.visible = *visible;
  }
  if ((flags & kStateSize) && size) {
    record.width = size->width;
    record.height = size->height;
  }
  if ((flags & kStatePosition) && position) {
    record.x = position->x;
    record.y = position->y;
    off_normal_.erase(key_of(label));
  }
}

void WindowStatePlugin::on_window_event(App& app,
                                        const std::string& label,
                                        const WindowEvent& event) {
  if (excluded(label)) {
    return;
  }
  Backend& backend = app.backend();
  switch (event.kind) {
    case WindowEvent::Kind::kMoved: {
      // Minimizing moves some windows far off screen; that is not where they belong. Where
      // positions cannot be known, a reported one is not the window's either.
      if (!backend.can_position_windows() || backend.is_minimized(label).value_or(true)) {
        return;
      }
      bool filling = backend.is_maximized(label).value_or(false) ||
                     backend.is_fullscreen(label).value_or(false);
      std::lock_guard lock(mutex_);
      std::string key = key_of(label);
      auto it = records_.find(key);
      if (applying_.contains(label) || it == records_.end()) {
        return;
      }
      WindowRecord& record = it->second;
      // Being told of the place the window already has is no move: the previous position
      // must survive it.
      if (event.position == PhysicalPosition{record.x, record.y}) {
        return;
      }
      // The previous position keeps the normal one while the window is maximized or
      // fullscreen, though the window manager may report several places on the way there.
      if (!filling || !off_normal_.contains(key)) {
        record.prev_x = record.x;
        record.prev_y = record.y;
      }
      record.x = event.position.x;
      record.y = event.position.y;
      if (filling) {
        off_normal_.insert(key);
      } else {
        off_normal_.erase(key);
      }
      return;
    }
    case WindowEvent::Kind::kResized:
    case WindowEvent::Kind::kScaleFactorChanged: {
      // The size to come back to is the normal one.
      if (backend.is_maximized(label).value_or(true) ||
          backend.is_fullscreen(label).value_or(true) ||
          backend.is_minimized(label).value_or(true) || event.size.width == 0 ||
          event.size.height == 0) {
        return;
      }
      std::lock_guard lock(mutex_);
      auto it = records_.find(key_of(label));
      if (applying_.contains(label) || it == records_.end()) {
        return;
      }
      it->second.width = event.size.width;
      it->second.height = event.size.height;
      return;
    }
    case WindowEvent::Kind::kCloseRequested:
      refresh(app, label, options_.flags);
      return;
    case WindowEvent::Kind::kDestroyed:
      // The record stays as last tracked, for the file and for a window opened again.
      return;
    case WindowEvent::Kind::kPageProcessEnded:
    case WindowEvent::Kind::kActionRequested:
    case WindowEvent::Kind::kPageCommitted:
    case WindowEvent::Kind::kEngineFailed:
    case WindowEvent::Kind::kPageUnresponsive:
    case WindowEvent::Kind::kPageResponsive:
      return;
  }
}

Result<> WindowStatePlugin::save(App& app, StateFlags flags) {
  load(app);
  for (const std::string& label : app.backend().window_labels()) {
    if (!excluded(label)) {
      refresh(app, label, flags);
    }
  }
  auto path = file_path(app);
  if (!path) {
    return std::unexpected(path.error());
  }
  if (auto created = make_directories(path->parent_path()); !created) {
    return created;
  }
  return replace_file(*path, format_window_state(records()));
}

Result<> WindowStatePlugin::restore(App& app, std::string_view label, StateFlags flags) {
  load(app);
  if (!app.window(label)) {
    return fail(fmt::format(fmt::runtime(kNoWindow), label));
  }
  if (excluded(label)) {
    return {};
  }
  std::optional<WindowRecord> saved;
  {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(key_of(label)); it != records_.end() && !it->second.empty()) {
      saved = it->second;
    }
  }
  if (saved) {
    apply(app, std::string(label), *saved, flags);
  }
  return {};
}

void WindowStatePlugin::on_exit(App& app) {
  // A run that tracked no window (a second start that brought the first one forward) would
  // only write back what another run keeps in the file.
  if (!tracked_any_) {
    return;
  }
  // Nobody is left to tell about a failed save.
  (void)save(app, options_.flags);
}

CommandResult WindowStatePlugin::invoke(App& app, const Invocation& call) {
  auto it = commands().find(call.command);
  if (it == commands().end()) {
    return std::nullopt;
  }
  if (auto checked = check_arguments(call, it->second.arguments); !checked) {
    return std::unexpected(checked.error());
  }
  return it->second.run(*this, app, call);
}

namespace {

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"window-state.save",
       {{{"flags", ArgumentKind::kOptionalCount}},
        [](WindowStatePlugin& plugin, App& app, const Invocation& call) -> Result<json> {
          auto flags = flags_argument(call.arguments);
          if (!flags) {
            return std::unexpected(flags.error());
          }
          return to_page(plugin.save(app, *flags));
        }}},
      {"window-state.restore",
       {{{"label", ArgumentKind::kText}, {"flags", ArgumentKind::kOptionalCount}},
        [](WindowStatePlugin& plugin, App& app, const Invocation& call) -> Result<json> {
          auto flags = flags_argument(call.arguments);
          if (!flags) {
            return std::unexpected(flags.error());
          }
          return to_page(plugin.restore(app, text_argument(call.arguments, "label"), *flags));
        }}},
      {"window-state.file-name",
       {{},
        [](WindowStatePlugin& plugin, App&, const Invocation&) -> Result<json> {
          return plugin.file_name();
        }}},
  };
  return table;
}

}  // namespace

}  // namespace webshell
