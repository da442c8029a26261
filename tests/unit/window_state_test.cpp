/*
 * Tests the window-state persistence: the parser and writer for the state file, the whole-file
 * replacement helper, and WindowStatePlugin running inside an App on a FakeBackend. Parser cases
 * feed a parameterized suite in which each text maps either to its records or to nullopt when the
 * whole file is rejected. The StateApp fixture writes an optional state file, builds an app with
 * only the plug-in, and settles the data root before any window exists. Tests then drive windows
 * by setting fake-window fields and emitting events, end the run through the host's backend_exit,
 * and read the written file back through the parser. Setter calls recorded by the fake show which
 * state was applied and in what order.
 */
#include "webshell/window_state.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell.h"
#include "test_support.h"
#include "webshell/app.h"
#include "webshell/atomic_file.h"
#include "webshell/fake_backend.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using webshell::FakeBackend;
using webshell::PhysicalPosition;
using webshell::PhysicalSize;
using webshell::WindowEvent;
using webshell::WindowRecord;
using webshell::WindowRecords;

// One labelled entry in the object form the writer produces, indented as a member of the top-level
// object. Tests wrap it in braces to make a whole file, and the writer's expected output begins
// with it after "{\n  ".
constexpr std::string_view kConsoleEntry = R"("console": {
    "width": 1000,
    "height": 700,
    "x": 40,
    "y": 30,
    "prev_x": 20,
    "prev_y": 10,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  })";

// The record that kConsoleEntry parses to. The four switches are left to WindowRecord's defaults,
// so for the "valid" case to pass those defaults must equal the entry's false, true, true, false.
const WindowRecord kConsoleRecord{.width = 1000,
                                  .height = 700,
                                  .x = 40,
                                  .y = 30,
                                  .prev_x = 20,
                                  .prev_y = 10};

// --- the file ----------------------------------------------------------------------------

struct FileCase {
  // Also used as the generated test's name, so it must be unique and made only of letters, digits
  // and underscores.
  std::string name;
  // The complete file text handed to parse_window_state.
  std::string text;
  // Compared with == against the parser's result, so an accepted file must give exactly these
  // records, no more and no fewer.
  std::optional<WindowRecords> expected;  // nullopt: the file is unusable
};

// ctest lists the case by its name rather than by its bytes.
void PrintTo(const FileCase& c, std::ostream* out) {
  *out << c.name;
}

// Replaces the first occurrence of from in kConsoleEntry and wraps the result as a whole file. For
// example, from "1000" to "-1" changes only the width, because "1000" first appears there. from
// must occur: otherwise find gives npos and std::string::replace throws std::out_of_range.
std::string console_entry_with(std::string_view from, std::string_view to) {
  std::string entry(kConsoleEntry);
  entry.replace(entry.find(from), from.size(), to);
  return "{" + entry + "}";
}

std::vector<FileCase> file_cases() {
  // Well-formed JSON nested 10000 objects deep: each round adds {"a": and the end closes all of
  // them around a 1. The case rejects it for its depth alone.
  std::string deep;
  for (int i = 0; i < 10000; ++i) {
    deep += R"({"a": )";
  }
  deep += "1" + std::string(10000, '}');
  // Arrays list width, height, x, y, prev_x, prev_y, then maximized, visible, decorated and
  // fullscreen, in the same order as WindowRecord's members. Width takes the full unsigned 32-bit
  // range and x/y the full signed one. A record with zero geometry and default switches counts as
  // nothing saved. Any one bad entry, duplicate, wrong type or out-of-range number rejects the
  // whole file. "oversized" appends 2 << 20 = 2097152 spaces after a valid object, which is legal
  // whitespace, so only its size can cause the rejection.
  return {
      {"valid", "{" + std::string(kConsoleEntry) + "}", WindowRecords{{"console", kConsoleRecord}}},
      {"array_entry", R"({"help": [640, 480, -5, 7, 0, 0, true, false, false, true]})",
       WindowRecords{{"help", {640, 480, -5, 7, 0, 0, true, false, false, true}}}},
      {"extreme_values",
       R"({"a": [4294967295, 0, -2147483648, 2147483647, 0, 0, false, true, true, false]})",
       WindowRecords{
           {"a", {4294967295u, 0, INT32_MIN, INT32_MAX, 0, 0, false, true, true, false}}}},
      {"unknown_members_ignored",
       console_entry_with(R"("width": 1000,)",
                          R"("width": 1000, "note": {"deep": [1, "x", null]}, "note": 2.5,)"),
       WindowRecords{{"console", kConsoleRecord}}},
      {"empty_record_is_nothing_saved",
       R"({"console": [0, 0, 0, 0, 0, 0, false, true, true, false]})", WindowRecords{}},
      {"no_entries", "{}", WindowRecords{}},
      {"missing_prev_y", console_entry_with(R"("prev_y": 10,)", ""), std::nullopt},
      {"duplicated_member", console_entry_with(R"("x": 40,)", R"("x": 40, "x": 40,)"),
       std::nullopt},
      {"duplicated_label",
       "{" + std::string(kConsoleEntry) + "," + std::string(kConsoleEntry) + "}", std::nullopt},
      {"string_for_number", console_entry_with("1000", R"("1000")"), std::nullopt},
      {"fraction_for_number", console_entry_with("1000", "1000.0"), std::nullopt},
      {"number_for_switch", console_entry_with(R"("visible": true)", R"("visible": 1)"),
       std::nullopt},
      {"null_member", console_entry_with("1000", "null"), std::nullopt},
      {"object_member", console_entry_with("1000", "{}"), std::nullopt},
      {"negative_width", console_entry_with("1000", "-1"), std::nullopt},
      {"width_above_u32", console_entry_with("1000", "4294967296"), std::nullopt},
      {"x_above_i32", console_entry_with(R"("x": 40)", R"("x": 2147483648)"), std::nullopt},
      {"x_below_i32", console_entry_with(R"("x": 40)", R"("x": -2147483649)"), std::nullopt},
      {"huge_number", console_entry_with("1000", "99999999999999999999999"), std::nullopt},
      {"short_array", R"({"help": [640, 480, 0, 0, 0, 0, true, true, true]})", std::nullopt},
      {"long_array", R"({"help": [640, 480, 0, 0, 0, 0, true, true, true, true, 1]})",
       std::nullopt},
      {"array_with_wrong_type", R"({"help": [640, 480, 0, 0, 0, 0, 1, true, true, true]})",
       std::nullopt},
      {"nested_array_element", R"({"help": [[640], 480, 0, 0, 0, 0, true, true, true, true]})",
       std::nullopt},
      {"scalar_entry", R"({"console": 5})", std::nullopt},
      {"top_level_array", "[]", std::nullopt},
      {"empty_text", "", std::nullopt},
      {"not_json", "window state", std::nullopt},
      {"truncated", "{" + std::string(kConsoleEntry), std::nullopt},
      {"trailing_text", "{} {}", std::nullopt},
      {"deep_nesting", deep, std::nullopt},
      {"deep_nesting_in_unknown_member",
       console_entry_with(R"("width": 1000,)", R"("width": 1000, "n": )" + deep + ","),
       std::nullopt},
      {"oversized", "{" + std::string(kConsoleEntry) + "}" + std::string(2 << 20, ' '),
       std::nullopt},
  };
}

// Holds no state of its own; each test instance gets one FileCase as its parameter.
class ReadStateFile : public ::testing::TestWithParam<FileCase> {};

// Compares the optionals directly, so a nullopt case fails even if the parser returns an empty
// map.
TEST_P(ReadStateFile, AcceptsOnlyCompleteWellTypedEntries) {
  EXPECT_EQ(webshell::parse_window_state(GetParam().text), GetParam().expected);
}

// The lambda names each generated test after FileCase::name, so failures are listed by name rather
// than by the file's bytes.
INSTANTIATE_TEST_SUITE_P(Files,
                         ReadStateFile,
                         ::testing::ValuesIn(file_cases()),
                         [](const auto& info) { return info.param.name; });

// The empty map becomes "{}". Otherwise entries are written in label order, each as an object with
// its ten members in fixed order, indented by two spaces, with no line feed after the final brace.
TEST(WriteStateFile, IsPrettyPrintedInMemberOrderWithoutFinalLineFeed) {
  EXPECT_EQ(webshell::format_window_state({}), "{}");
  WindowRecords records{
      {"console", kConsoleRecord},
      {"help", {640, 480, -5, 7, 0, 0, true, false, false, true}},
  };
  std::string text = webshell::format_window_state(records);
  EXPECT_EQ(text, "{\n  " + std::string(kConsoleEntry) + R"(,
  "help": {
    "width": 640,
    "height": 480,
    "x": -5,
    "y": 7,
    "prev_x": 0,
    "prev_y": 0,
    "maximized": true,
    "visible": false,
    "decorated": false,
    "fullscreen": true
  }
})");
  // The round trip requires that whatever the writer emits is accepted by the parser and gives
  // back the same records.
  EXPECT_EQ(webshell::parse_window_state(text), records);
}

// Writing "new" over a longer old text shows that no tail of the old content is left.
TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir temp;
  fs::path path = temp.path() / "state.json";
  write_file(path, "old content that is longer");
  ASSERT_TRUE(webshell::replace_file(path, "new"));
  EXPECT_EQ(read_file(path), "new");
  // Exactly one entry, state.json itself, so nothing used on the way to replacing it remains in
  // the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
#ifndef _WIN32
  // The user's umask decides who may read it, as for any file they make.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    // umask returns the previous mask, which is put back right after so later tests run under the
    // process's own mask. Mask 022 gives 0666 & ~022 = 0644; mask 077 gives 0600.
    mode_t before = umask(mask);
    ASSERT_TRUE(webshell::replace_file(path, "new"));
    umask(before);
    EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~mask)) << mask;
  }
#endif

  // A missing parent directory is not created. The error text is "could not write ", then the full
  // path, then the system's message for a missing file.
  auto missing = webshell::replace_file(temp.path() / "no-such-dir" / "state.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not write " +
                                         (temp.path() / "no-such-dir" / "state.json").string() +
                                         ": No such file or directory");
}

// --- the plug-in on the fake backend -----------------------------------------------------

// An application with only the window-state plug-in, its data directory in a fresh
// temporary directory, optionally with a state file already there.
struct StateApp {
  // temp is constructed before this body runs, so the state file can be written before the app is
  // built and the data root settled. The raw backend and plugin pointers are taken before
  // ownership moves into the app and stay valid while the app lives.
  explicit StateApp(std::optional<std::string> file = std::nullopt,
                    webshell::WindowStateOptions options = {}) {
    if (file) {
      write_file(state_file(), *file);
    }
    auto fake = std::make_unique<FakeBackend>();
    backend = fake.get();
    // The temporary root is the backend's data directory; the shell's own directory beneath it is
    // settled below.
    backend->data_dir = temp.path();
    auto owned = std::make_unique<webshell::WindowStatePlugin>(std::move(options));
    plugin = owned.get();
    app = webshell::AppBuilder()
              .plugin(std::move(owned))
              .build({.identity = {"Korvane", "0.1.0", "com.korvane.shell"}}, std::move(fake));
    // As the shell's set-up does before any window exists.
    app->settle_data_root(temp.path() / "com.korvane.shell");
  }

  // The settled data root plus ".window-state.json", the same name that the window-state.file-name
  // command returns.
  fs::path state_file() const { return temp.path() / "com.korvane.shell" / ".window-state.json"; }
  // The default 1440x900 is what ends up saved for a window that is never resized. ASSERT_TRUE in
  // a void helper returns only from the helper, so the calling test goes on.
  void open(const std::string& label, webshell::LogicalSize size = {1440, 900}) {
    ASSERT_TRUE(app->create_window({.label = label, .title = label, .inner_size = size}));
  }
  // Sets the fake window's position first and then emits kMoved carrying the same value, so the
  // plug-in sees one position whether it reads the event or asks the window.
  void move(const std::string& label, PhysicalPosition to) {
    backend->find(label)->position = to;
    WindowEvent moved{WindowEvent::Kind::kMoved};
    moved.position = to;
    backend->emit(label, moved);
  }
  // Only emits the event; this helper leaves the fake window's size field as it is.
  void resize(const std::string& label, PhysicalSize to) {
    backend->emit(label, {WindowEvent::Kind::kResized, to});
  }
  // Calls the host's backend_exit, as the backend does at shutdown; the plug-in writes its file on
  // this path.
  void exit() { backend->host()->backend_exit(); }
  // Parses the file as written, so comparing with an expected map checks both that the parser
  // accepts the file and what it holds.
  std::optional<WindowRecords> saved() const {
    return webshell::parse_window_state(read_file(state_file()));
  }
  // The state-changing requests made of the backend, in order.
  std::vector<std::string> setters() const {
    std::vector<std::string> found;
    // Backend calls are strings of the form "name label", such as "set_maximized console". The
    // prefixes keep the setters, show and focus, and drop queries.
    std::ranges::copy_if(backend->calls(), std::back_inserter(found), [](const std::string& c) {
      return c.starts_with("set_") || c.starts_with("show") || c.starts_with("focus");
    });
    return found;
  }

  // Declared first so it is constructed before the constructor body uses it and destroyed after
  // app, which means the app goes away before the directory is removed.
  TempDir temp;
  FakeBackend* backend;
  webshell::WindowStatePlugin* plugin;
  std::unique_ptr<webshell::App> app;
};

// There is no file at start, so everything saved comes from tracking during the run.
TEST(WindowState, FirstRunRecordsEveryWindowAndWritesThemAtExit) {
  StateApp s;
  s.open("console");
  s.open("help", {640, 480});
  s.move("help", {300, 200});
  s.backend->find("help")->decorated = false;  // not tracked until a refresh
  s.backend->close_by_user("help");
  s.resize("console", {1200, 800});
  EXPECT_TRUE(s.setters().empty());  // nothing saved, nothing applied

  s.exit();
  // The user's close takes in help's undecorated state, so help is saved with decorated false.
  // Console was never moved and keeps x and y at zero.
  EXPECT_EQ(s.saved(), (WindowRecords{
                           {"console", {.width = 1200, .height = 800}},
                           {"help", {640, 480, 300, 200, 0, 0, false, true, false, false}},
                       }));
  // The writer never ends the file with a line feed.
  EXPECT_FALSE(read_file(s.state_file()).ends_with("\n"));
}

// The saved record is maximized, with x/y 0,0 and its normal place 200,150 held in prev_x/prev_y.
TEST(WindowState, MaximizedWindowReopensAtItsNormalPlaceThenMaximizes) {
  StateApp s(R"({"console": [1000, 700, 0, 0, 200, 150, true, true, false, false]})");
  s.open("console");

  // Decoration, position and size are applied before maximizing, so the window has its normal
  // geometry to return to when unmaximized. Show and focus come last.
  EXPECT_EQ(s.setters(),
            (std::vector<std::string>{"set_decorated console", "set_outer_position console",
                                      "set_inner_size console", "set_maximized console",
                                      "show console", "focus console"}));
  auto* window = s.backend->find("console");
  // Taken from prev_x/prev_y rather than x/y, because a maximized record's x/y is the maximized
  // place.
  EXPECT_EQ(window->position, (PhysicalPosition{200, 150}));
  EXPECT_EQ(window->size, (PhysicalSize{1000, 700}));
  EXPECT_TRUE(window->maximized);
  EXPECT_FALSE(window->decorated);
}

TEST(WindowState, PositionIsRestoredOnlyOntoAConnectedMonitor) {
  struct Case {
    std::string name;
    std::int32_t x;
    std::int32_t y;
    bool positions_supported;
    bool moved;
  };
  // With width 1000, x = -900 spans -900 to 100, so part of the window is still on the monitor and
  // it is moved. x = 1920 is where the case names the window right of the monitor, and it stays
  // where it was created.
  for (const auto& c : std::vector<Case>{
           {"inside", 100, 100, true, true},
           {"overlapping the left edge", -900, 100, true, true},
           {"right of the monitor", 1920, 100, true, false},
           {"far away", 5000, -5000, true, false},
           {"where the platform places windows itself", 100, 100, false, false},
       }) {
    SCOPED_TRACE(c.name);
    StateApp s(fmt::format(R"({{"console": [1000, 700, {}, {}, 0, 0, false, true, true, false]}})",
                           c.x, c.y));
    // When the platform places windows itself, the saved position is never applied, even where it
    // would be on screen.
    s.backend->positions_supported = c.positions_supported;
    s.open("console");
    auto* window = s.backend->find("console");
    // PhysicalPosition{} is where the fake puts a window that was never moved.
    EXPECT_EQ(window->position, (c.moved ? PhysicalPosition{c.x, c.y} : PhysicalPosition{}));
    EXPECT_EQ(window->size, (PhysicalSize{1000, 700}));  // the rest still applies
  }
}

// Where the platform places windows itself, the positions it reports are made up: the saved
// position stays as it was, and a new window's record gets none.
TEST(WindowState, NoPositionIsRecordedWhereThePlatformCannotTellIt) {
  StateApp s(R"({"console": [1000, 700, 300, 200, 0, 0, false, true, true, false]})");
  s.backend->positions_supported = false;
  s.open("console");
  s.open("help", {640, 480});
  s.move("console", {26, 23});
  s.move("help", {26, 23});
  s.resize("console", {1100, 750});
  // The position is set again just before the close, so a refresh taken on close would also see
  // 26,23; it is still not recorded.
  s.backend->find("help")->position = {26, 23};
  s.backend->close_by_user("help");

  s.exit();
  // Console keeps the 300,200 from the file but takes the new size. Help gets width and height
  // only.
  EXPECT_EQ(s.saved(), (WindowRecords{
                           {"console", {1100, 750, 300, 200, 0, 0, false, true, true, false}},
                           {"help", {.width = 640, .height = 480}},
                       }));
}

TEST(WindowState, TracksNormalGeometryAndKeepsItForAWindowOpenedAgain) {
  StateApp s;
  s.open("settings", {900, 700});
  s.move("settings", {100, 80});
  s.resize("settings", {950, 720});

  // While minimized, the reported place (-32000,-32000) and size 160x28 must not replace the
  // normal geometry.
  s.backend->find("settings")->minimized = true;
  s.move("settings", {-32000, -32000});
  s.resize("settings", {160, 28});
  s.backend->find("settings")->minimized = false;

  s.backend->find("settings")->maximized = true;
  s.resize("settings", {1920, 1080});
  // Recorded: the normal place moves to prev_x/prev_y and stays there, whatever places the
  // window manager reports on the way.
  s.move("settings", {-1, -1});
  s.move("settings", {0, 0});
  s.move("settings", {0, 0});
  // Width and height keep the last normal size 950x720, x/y follow the last reported place 0,0,
  // and prev holds 100,80. maximized still reads false, because the switches are taken in only on
  // a refresh such as a user close.
  EXPECT_EQ(s.plugin->records().at("settings"),
            (WindowRecord{950, 720, 0, 0, 100, 80, false, true, true, false}));

  s.backend->find("settings")->maximized = false;
  // Once no longer maximized, a move becomes the normal place again and prev_x/prev_y return to
  // zero.
  s.move("settings", {120, 90});
  WindowRecord tracked{950, 720, 120, 90, 0, 0, false, true, true, false};
  EXPECT_EQ(s.plugin->records().at("settings"), tracked);

  // Gone without a close request: the switches stay as recorded at creation.
  ASSERT_TRUE(s.app->window("settings")->destroy());
  // The fake delivers the effects of destroy only when its pending work is run.
  s.backend->run_pending();
  EXPECT_EQ(s.plugin->records().at("settings"), tracked);

  s.backend->clear_calls();
  // The requested 900x700 is replaced by the held 950x720 at 120,90.
  s.open("settings", {900, 700});
  auto* reopened = s.backend->find("settings");
  EXPECT_EQ(reopened->position, (PhysicalPosition{120, 90}));
  EXPECT_EQ(reopened->size, (PhysicalSize{950, 720}));
  EXPECT_FALSE(reopened->maximized);
}

// Fullscreen is held to the same rule as maximized: otherwise the screen's size becomes the
// window's normal size, and a window leaving fullscreen in the next run keeps covering it.
TEST(WindowState, GeometryOfAMaximizedOrFullscreenWindowIsNotItsNormalOne) {
  for (bool fullscreen : {false, true}) {
    SCOPED_TRACE(fullscreen ? "fullscreen" : "maximized");
    StateApp s("{" + std::string(kConsoleEntry) + "}");
    s.open("console");
    auto* window = s.backend->find("console");
    (fullscreen ? window->fullscreen : window->maximized) = true;
    s.resize("console", {1920, 1080});
    s.move("console", {0, 0});
    s.backend->close_by_user("console");

    // x/y become the place reported while maximized or fullscreen, and prev keeps the normal place
    // 40,30 from the file. The size stays 1000x700 because the 1920x1080 resize is not normal
    // geometry.
    WindowRecord expected = kConsoleRecord;
    expected.x = expected.y = 0;
    expected.prev_x = 40;
    expected.prev_y = 30;
    (fullscreen ? expected.fullscreen : expected.maximized) = true;
    EXPECT_EQ(s.plugin->records().at("console"), expected);

    // Opened again, it comes back at its normal place and size before the state is applied.
    s.open("console");
    window = s.backend->find("console");
    EXPECT_EQ(window->position, (PhysicalPosition{40, 30}));
    EXPECT_EQ(window->size, (PhysicalSize{1000, 700}));
    // Only the switch that was set comes back; the other stays off.
    EXPECT_EQ(window->fullscreen, fullscreen);
    EXPECT_EQ(window->maximized, !fullscreen);
  }
}

TEST(WindowState, UnusableFileIsIgnoredAndRewrittenAtExit) {
  // The missing prev_y rejects the whole file, so nothing is applied and the window keeps its
  // requested 1440x900. At exit the file is rewritten with what this run tracked.
  StateApp s(console_entry_with(R"("prev_y": 10,)", ""));
  s.open("console");
  EXPECT_TRUE(s.setters().empty());
  EXPECT_EQ(s.backend->find("console")->size, (PhysicalSize{1440, 900}));

  s.exit();
  EXPECT_EQ(s.saved(), (WindowRecords{{"console", {.width = 1440, .height = 900}}}));
}

// A run that showed no window (a second start that brought the first one forward) has nothing
// of its own to write; the file is the running shell's.
TEST(WindowState, ARunThatOpenedNoWindowLeavesTheFileAlone) {
  // The line feed at the end is something the writer never emits, so an exact byte match shows the
  // file was not rewritten.
  const std::string theirs = "{" + std::string(kConsoleEntry) + "}\n";
  StateApp s(theirs);
  s.exit();
  EXPECT_EQ(read_file(s.state_file()), theirs);

  // A run whose only window is excluded counts as having opened none, and the file is left as it
  // was.
  StateApp excluded_only(theirs, {.excluded_labels = {"help"}});
  excluded_only.open("help");
  excluded_only.exit();
  EXPECT_EQ(read_file(excluded_only.state_file()), theirs);
}

TEST(WindowState, ExitWithoutAUsableDirectoryIsQuiet) {
  StateApp s;
  // A plain file sits where the shell's data directory belongs, so that directory cannot be
  // created.
  write_file(s.temp.path() / "com.korvane.shell", "a file where the directory belongs");
  s.open("console");
  s.exit();
  // Exit neither replaced the file nor wrote into it.
  EXPECT_EQ(read_file(s.temp.path() / "com.korvane.shell"), "a file where the directory belongs");

  // Calling save directly shows the error that exit did not report.
  auto saved = s.plugin->save(*s.app, webshell::kStateAll);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("could not create "));
}

// map_label changes the key used both to look a window up and to save it. The file's existing
// "console" entry is kept alongside the new "main-console" one. The excluded help window is
// neither restored nor saved.
TEST(WindowState, ExcludedAndMappedLabels) {
  StateApp s("{" + std::string(kConsoleEntry) + "}",
             {.excluded_labels = {"help"},
              .map_label = [](std::string_view label) { return "main-" + std::string(label); }});
  s.open("console");  // looked up as "main-console": not in the file
  s.open("help");
  EXPECT_TRUE(s.setters().empty());
  s.exit();
  EXPECT_EQ(s.saved(), (WindowRecords{{"console", kConsoleRecord},
                                      {"main-console", {.width = 1440, .height = 900}}}));
}

TEST(WindowState, PageCommands) {
  struct Case {
    std::string command;
    nlohmann::json arguments;
    webshell::Result<nlohmann::json> expected;
  };
  // flags must be a non-negative whole number: 63 is accepted and 64 is refused as invalid bits.
  // With label "nowhere" and flags 64 the flags error wins, so flags are checked before the window
  // is looked up. A missing label has its own message, and a successful command answers JSON null.
  for (const auto& c : std::vector<Case>{
           {"window-state.file-name", nlohmann::json::object(), ".window-state.json"},
           {"window-state.save", {{"flags", 64}}, webshell::fail("Invalid state flags bits: 64")},
           {"window-state.save",
            {{"flags", -1}},
            webshell::fail("argument flags of command window-state.save must be a whole number "
                           "of zero or more")},
           {"window-state.save",
            {{"flags", "63"}},
            webshell::fail("argument flags of command window-state.save must be a whole number "
                           "of zero or more")},
           {"window-state.restore",
            {{"label", "nowhere"}},
            webshell::fail("Couldn't find window with label: nowhere")},
           {"window-state.restore",
            {{"label", "nowhere"}, {"flags", 64}},
            webshell::fail("Invalid state flags bits: 64")},
           {"window-state.restore",
            {{"flags", 1}},
            webshell::fail("command window-state.restore needs the argument label")},
           {"window-state.restore", {{"label", "console"}, {"flags", 63}}, nullptr},
           {"window-state.save", {{"flags", 0}}, nullptr},
       }) {
    SCOPED_TRACE(c.command + " " + c.arguments.dump());
    StateApp s;
    s.open("console");
    auto answer = s.app->invoke({.command = c.command, .arguments = c.arguments});
    // Checks success or failure first, then compares the value or the message.
    ASSERT_EQ(answer.has_value(), c.expected.has_value());
    if (answer) {
      EXPECT_EQ(*answer, *c.expected);
    } else {
      EXPECT_EQ(answer.error().message, c.expected.error().message);
    }
  }
}

TEST(WindowState, PageSaveRefreshesTheChosenPartsAndWritesNow) {
  // Only the size flag is given, so the position 50,60 and the undecorated state are not taken in.
  // The file is written at once, before any exit.
  StateApp s;
  s.open("console");
  auto* window = s.backend->find("console");
  window->position = {50, 60};
  window->size = {1000, 800};
  window->decorated = false;
  ASSERT_TRUE(s.app->invoke(
      {.command = "window-state.save", .arguments = {{"flags", webshell::kStateSize}}}));
  EXPECT_EQ(s.saved(), (WindowRecords{{"console", {.width = 1000, .height = 800}}}));

  // Restoring puts back what is held, with the chosen parts only.
  window->size = {900, 700};
  window->position = {5, 5};
  // Restoring with the size flag only puts back 1000x800 and leaves the position at 5,5.
  ASSERT_TRUE(
      s.app->invoke({.command = "window-state.restore",
                     .arguments = {{"label", "console"}, {"flags", webshell::kStateSize}}}));
  EXPECT_EQ(window->size, (PhysicalSize{1000, 800}));
  EXPECT_EQ(window->position, (PhysicalPosition{5, 5}));
}

TEST(WindowState, RegisteredOnlyOutsideATestRun) {
  constexpr std::string_view kSaved =
      R"({"startup-error": [700, 500, 0, 0, 0, 0, false, true, true, false]})";
  // The first pass runs with no test root given, the second with KORVANE_NATIVE_TEST_ROOT set to
  // an empty string, which still counts as a test root.
  for (std::optional<std::string> test_root :
       {std::optional<std::string>(), std::optional(std::string())}) {
    SCOPED_TRACE(test_root ? "under a test root" : "without a test root");
    TempDir temp;
    EnvGuard env("KORVANE_NATIVE_TEST_ROOT", test_root);
    fs::path file = temp.path() / "com.korvane.shell" / ".window-state.json";
    write_file(file, std::string(kSaved));
    auto backend = std::make_unique<FakeBackend>();
    backend->data_dir = temp.path();
    auto* fake = backend.get();
    auto app = build_shell(std::move(backend));
    app->settle_data_root(temp.path() / "com.korvane.shell");  // as set-up does

    ASSERT_TRUE(app->create_window({.label = "startup-error", .inner_size = {800, 600}}));
    fake->host()->backend_exit();

    // Under a test root the plug-in is not registered, so the window keeps its requested 800x600
    // and the file is untouched. Otherwise 700x500 is applied and the file is rewritten in the
    // writer's format.
    if (test_root) {
      EXPECT_EQ(fake->find("startup-error")->size, (PhysicalSize{800, 600}));
      EXPECT_EQ(read_file(file), kSaved);
    } else {
      EXPECT_EQ(fake->find("startup-error")->size, (PhysicalSize{700, 500}));
      EXPECT_EQ(read_file(file),
                webshell::format_window_state({{"startup-error", {.width = 700, .height = 500}}}));
    }
  }
}

}  // namespace
}  // namespace korvane
