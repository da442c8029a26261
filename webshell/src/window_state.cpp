#include "webshell/window_state.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "webshell/app.h"
#include "webshell/atomic_file.h"
#include "webshell/files.h"

namespace webshell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kInvalidFlags = "Invalid state flags bits: {}";
constexpr std::string_view kNoWindow = "Couldn't find window with label: {}";
constexpr std::string_view kBadFlagsArgument = "the flags argument must be a non-negative integer";
constexpr std::string_view kBadLabelArgument = "the label argument must be a string";

constexpr std::string_view kSaveCommand = "window-state.save";
constexpr std::string_view kRestoreCommand = "window-state.restore";
constexpr std::string_view kFileNameCommand = "window-state.file-name";

// A state file holds a handful of small records. Anything far beyond that is not one, and
// the bounds keep a hostile file from costing memory or time.
constexpr std::size_t kMaxFileSize = 1 << 20;
constexpr std::size_t kMaxDepth = 32;

// The members of a record, in the order they are written and in which an array entry holds
// them: two unsigned sizes, four signed coordinates, four switches.
constexpr std::array<std::string_view, 10> kMembers = {
    "width",  "height",    "x",       "y",         "prev_x",
    "prev_y", "maximized", "visible", "decorated", "fullscreen"};
constexpr std::size_t kFirstCoordinate = 2;
constexpr std::size_t kFirstSwitch = 6;

// One entry's members as they are read, checked against their type and range.
class EntryBuilder {
 public:
  bool set_number(std::size_t member, std::int64_t value) {
    if (member >= kFirstSwitch) {
      return false;
    }
    bool in_range = member < kFirstCoordinate
                        ? value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()
                        : value >= std::numeric_limits<std::int32_t>::min() &&
                              value <= std::numeric_limits<std::int32_t>::max();
    if (!in_range) {
      return false;
    }
    numbers_[member] = value;
    return mark(member);
  }
  bool set_switch(std::size_t member, bool value) {
    if (member < kFirstSwitch) {
      return false;
    }
    switches_[member - kFirstSwitch] = value;
    return mark(member);
  }
  bool complete() const {
    return std::ranges::all_of(seen_, [](bool seen) { return seen; });
  }
  WindowRecord record() const {
    return {
        .width = static_cast<std::uint32_t>(numbers_[0]),
        .height = static_cast<std::uint32_t>(numbers_[1]),
        .x = static_cast<std::int32_t>(numbers_[2]),
        .y = static_cast<std::int32_t>(numbers_[3]),
        .prev_x = static_cast<std::int32_t>(numbers_[4]),
        .prev_y = static_cast<std::int32_t>(numbers_[5]),
        .maximized = switches_[0],
        .visible = switches_[1],
        .decorated = switches_[2],
        .fullscreen = switches_[3],
    };
  }

 private:
  // A member given twice makes the entry, and so the file, unusable.
  bool mark(std::size_t member) { return !std::exchange(seen_[member], true); }

  std::array<std::int64_t, kFirstSwitch> numbers_{};
  std::array<bool, kMembers.size() - kFirstSwitch> switches_{};
  std::array<bool, kMembers.size()> seen_{};
};

// Reads the file as events, so that a duplicated member is seen (a document model keeps only
// one of them) and parsing stops at the first thing that does not belong. Returning false
// from any event ends the parse and makes the file unusable.
class StateFileReader final : public json::json_sax_t {
 public:
  WindowRecords take() { return std::move(records_); }

  bool null() override {
    return scalar([](std::size_t) { return false; });
  }
  bool boolean(bool value) override {
    return scalar([&](std::size_t member) { return entry_.set_switch(member, value); });
  }
  bool number_integer(number_integer_t value) override {
    return scalar([&](std::size_t member) { return entry_.set_number(member, value); });
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar([](std::size_t) { return false; });
    }
    return number_integer(static_cast<number_integer_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar([](std::size_t) { return false; });
  }
  bool string(string_t&) override {
    return scalar([](std::size_t) { return false; });
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(EntryKind::kObject); }
  bool start_array(std::size_t) override { return open(EntryKind::kArray); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      // A label given twice would leave it open which record is meant.
      label_ = name;
      return labels_.insert(name).second;
    }
    if (depth_ == 2) {
      auto found = std::ranges::find(kMembers, name);
      member_ = found == kMembers.end() ? std::nullopt
                                        : std::optional(std::size_t(found - kMembers.begin()));
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) {
      return finish_entry();
    }
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) {
      return next_element_ == kMembers.size() && finish_entry();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class EntryKind { kNone, kObject, kArray };

  bool array_entry() const { return entry_kind_ == EntryKind::kArray; }

  bool open(EntryKind kind) {
    if (depth_ >= kMaxDepth) {
      return false;
    }
    switch (++depth_) {
      case 1:
        return kind == EntryKind::kObject;  // the file is one object of entries
      case 2:
        entry_kind_ = kind;
        entry_ = {};
        member_.reset();
        next_element_ = 0;
        return true;
      case 3:
        // Only a member with another name may hold a container; an array entry holds none.
        return entry_kind_ == EntryKind::kObject && !member_;
      default:
        return true;  // inside an ignored member
    }
  }

  // A value that is not a container: the file itself, an entry, a member or an element.
  template <class Setter>
  bool scalar(Setter set) {
    if (depth_ < 2) {
      return false;
    }
    if (depth_ > 2) {
      return true;  // inside an ignored member
    }
    if (array_entry()) {
      return next_element_ < kMembers.size() && set(next_element_++);
    }
    return !member_ || set(*member_);
  }

  bool finish_entry() {
    entry_kind_ = EntryKind::kNone;
    if (!entry_.complete()) {
      return false;
    }
    if (WindowRecord record = entry_.record(); !record.empty()) {
      records_[label_] = record;
    }
    return true;
  }

  std::size_t depth_ = 0;
  std::set<std::string> labels_;
  std::string label_;
  EntryKind entry_kind_ = EntryKind::kNone;
  EntryBuilder entry_;
  std::optional<std::size_t> member_;
  std::size_t next_element_ = 0;
  WindowRecords records_;
};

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

Result<StateFlags> flags_argument(const json& arguments) {
  if (!arguments.is_object() || !arguments.contains("flags") || arguments["flags"].is_null()) {
    return kStateAll;
  }
  const json& flags = arguments["flags"];
  // Parsed text gives unsigned numbers, values made in code signed ones; both may be flags.
  if (!flags.is_number_unsigned() &&
      !(flags.is_number_integer() && flags.get<std::int64_t>() >= 0)) {
    return fail(std::string(kBadFlagsArgument));
  }
  return check_state_flags(flags.get<std::uint64_t>());
}

Result<std::string> label_argument(const json& arguments) {
  if (!arguments.is_object() || !arguments.contains("label") || !arguments["label"].is_string()) {
    return fail(std::string(kBadLabelArgument));
  }
  return arguments["label"].get<std::string>();
}

std::optional<std::string> read_bounded(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::string content(kMaxFileSize + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (file.bad()) {
    return std::nullopt;
  }
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content;
}

}  // namespace

Result<StateFlags> check_state_flags(std::uint64_t bits) {
  if (bits > kStateAll) {
    return fail(fmt::format(fmt::runtime(kInvalidFlags), bits));
  }
  return static_cast<StateFlags>(bits);
}

std::optional<WindowRecords> parse_window_state(std::string_view text) {
  if (text.size() > kMaxFileSize) {
    return std::nullopt;
  }
  StateFileReader reader;
  try {
    if (!json::sax_parse(text, &reader)) {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return reader.take();
}

std::string format_window_state(const WindowRecords& records) {
  // ordered_json keeps the members in the order they are added, which is the file's order.
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  for (const auto& [label, record] : records) {
    file[label] = {
        {"width", record.width},
        {"height", record.height},
        {"x", record.x},
        {"y", record.y},
        {"prev_x", record.prev_x},
        {"prev_y", record.prev_y},
        {"maximized", record.maximized},
        {"visible", record.visible},
        {"decorated", record.decorated},
        {"fullscreen", record.fullscreen},
    };
  }
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
  auto directory = app.backend().user_data_directory();
  if (!directory) {
    return std::unexpected(directory.error());
  }
  return *directory / app.context().identity.identifier / options_.file_name;
}

void WindowStatePlugin::on_build(App& app) {
  // A missing, unreadable or unusable file means a first run; nothing to report.
  auto path = file_path(app);
  if (!path) {
    return;
  }
  auto text = read_bounded(*path);
  if (!text) {
    return;
  }
  if (auto records = parse_window_state(*text)) {
    std::lock_guard lock(mutex_);
    records_ = std::move(*records);
  }
}

void WindowStatePlugin::on_window_created(App& app, const std::string& label) {
  if (excluded(label)) {
    return;
  }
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
  if (auto position = backend.outer_position(label)) {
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
  if (auto outer = backend.outer_position(label); normal && outer) {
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
      // Minimizing moves some windows far off screen; that is not where they belong.
      if (backend.is_minimized(label).value_or(true)) {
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
      return;
  }
}

Result<> WindowStatePlugin::save(App& app, StateFlags flags) {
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
  // Nobody is left to tell about a failed save.
  (void)save(app, options_.flags);
}

CommandResult WindowStatePlugin::invoke(App& app, const Invocation& call) {
  auto done = [](Result<> result) -> Result<json> {
    if (!result) {
      return std::unexpected(result.error());
    }
    return json(nullptr);
  };
  if (call.command == kSaveCommand) {
    auto flags = flags_argument(call.arguments);
    if (!flags) {
      return std::unexpected(flags.error());
    }
    return done(save(app, *flags));
  }
  if (call.command == kRestoreCommand) {
    auto label = label_argument(call.arguments);
    if (!label) {
      return std::unexpected(label.error());
    }
    auto flags = flags_argument(call.arguments);
    if (!flags) {
      return std::unexpected(flags.error());
    }
    return done(restore(app, *label, *flags));
  }
  if (call.command == kFileNameCommand) {
    return json(options_.file_name);
  }
  return std::nullopt;
}

}  // namespace webshell
