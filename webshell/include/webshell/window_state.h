#pragma once

// Remembers each window's geometry from one run to the next: inner size, outer position and
// whether it was maximized, visible, decorated or fullscreen, one record per window label in
// one JSON file in the per-user data directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "webshell/plugin.h"
#include "webshell/window_state_file.h"

namespace webshell {

// The parts of a window's state that are saved and restored, as bits.
using StateFlags = std::uint32_t;
inline constexpr StateFlags kStateSize = 1;
inline constexpr StateFlags kStatePosition = 2;  // outer position and the previous one
inline constexpr StateFlags kStateMaximized = 4;
inline constexpr StateFlags kStateVisible = 8;
inline constexpr StateFlags kStateDecorations = 16;
inline constexpr StateFlags kStateFullscreen = 32;
inline constexpr StateFlags kStateAll = 63;

// Accepts a bit set of the flags above; 64 and above are not flags.
Result<StateFlags> check_state_flags(std::uint64_t bits);

struct WindowStateOptions {
  StateFlags flags = kStateAll;
  // Windows that are neither restored nor tracked nor saved.
  std::set<std::string, std::less<>> excluded_labels;
  // Windows that are not restored when they are created, though still tracked and saved.
  std::set<std::string, std::less<>> skip_initial_restore_labels;
  // The key a window's record is kept under; the label itself when unset.
  std::function<std::string(std::string_view label)> map_label;
  std::string file_name = ".window-state.json";
};

// The plug-in. It reads the file when its records are first needed, applies a window's record
// when the window is created, tracks moves and resizes, refreshes a record when its window is
// asked to close and at exit, and writes every record back at exit (in a run that opened a
// window it tracks). Page commands:
// "window-state.save" {flags?}, "window-state.restore" {label, flags?},
// "window-state.file-name".
class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateOptions options = {});

  std::string_view name() const override { return "window-state"; }
  void on_build(App& app) override;
  void on_window_created(App& app, const std::string& label) override;
  void on_window_event(App& app, const std::string& label, const WindowEvent& event) override;
  void on_exit(App& app) override;
  CommandResult invoke(App& app, const Invocation& call) override;

  // Refreshes the records of all open windows with the given parts and writes the file.
  Result<> save(App& app, StateFlags flags);
  // Applies the record held for an open window with the given parts.
  Result<> restore(App& app, std::string_view label, StateFlags flags);
  const std::string& file_name() const { return options_.file_name; }

  // The records as they stand in memory; for inspection.
  WindowRecords records() const;

 private:
  std::string key_of(std::string_view label) const;
  bool excluded(std::string_view label) const;
  Result<std::filesystem::path> file_path(App& app) const;
  // Reads the file once, the first time the records are needed.
  void load(App& app);
  void apply(App& app, const std::string& label, const WindowRecord& record, StateFlags flags);
  void refresh(App& app, const std::string& label, StateFlags flags);

  WindowStateOptions options_;
  // Guards the sets below: page calls share the records with the window events.
  mutable std::mutex mutex_;
  WindowRecords records_;
  bool loaded_ = false;
  // Whether this run created a window the plug-in tracks; only such a run writes at exit.
  bool tracked_any_ = false;
  // Windows whose record is being applied; their moves and resizes are the plug-in's own.
  std::set<std::string, std::less<>> applying_;
  // Records whose x and y hold a maximized or fullscreen position, not the normal one.
  std::set<std::string, std::less<>> off_normal_;
};

}  // namespace webshell
