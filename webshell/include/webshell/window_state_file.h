#pragma once

// The window-state file: one JSON object of records, one per window label, read as events
// so that nothing in it can cost much or be read two ways.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {

// What is kept for one window, in physical pixels and desktop coordinates. A default-made
// record is the empty record, which counts as nothing saved.
struct WindowRecord {
  std::uint32_t width = 0;  // inner size
  std::uint32_t height = 0;
  std::int32_t x = 0;  // top-left corner of the outer frame
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // the position before the most recent recorded move
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowRecord&) const = default;
  bool empty() const { return *this == WindowRecord{}; }
};

using WindowRecords = std::map<std::string, WindowRecord, std::less<>>;

// The state file's text, or nothing when it is unusable: not one JSON object of entries, an
// entry without one of the ten members, a member twice, a value of the wrong type or out of
// range, nesting deeper or text longer than a state file can sensibly be. Empty records are
// left out.
std::optional<WindowRecords> parse_window_state(std::string_view text);

// The state file's text: two-space indentation, members of a record in their fixed order, no
// line feed at the end, "{}" when there is nothing.
std::string format_window_state(const WindowRecords& records);

// The file's text, or nothing when it cannot be read or is larger than a state file can
// sensibly be.
std::optional<std::string> read_window_state_file(const std::filesystem::path& path);

}  // namespace webshell
