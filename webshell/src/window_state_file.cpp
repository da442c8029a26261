#include "webshell/window_state_file.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace webshell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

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

}  // namespace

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

std::optional<std::string> read_window_state_file(const fs::path& path) {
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

}  // namespace webshell
