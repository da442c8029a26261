// The granted page API beyond the shell's own commands: window and web view queries, the
// developer-tools toggle, application events, paths, images and resource handles, and the
// three kinds of "no" a page can get.

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands.h"
#include "permission_set.h"
#include "shell.h"
#include "webshell/app.h"
#include "webshell/dialog_plugin.h"
#include "webshell/fake_backend.h"
#include "webshell/image.h"

namespace korvane {
namespace {

using nlohmann::json;
using webshell::BaseDirectory;

// Origin of the console's pages: call() uses it unless a test passes another, and refusal messages
// quote it back.
constexpr const char* kLoopback = "http://127.0.0.1:41000";

// The shell's application on the fake backend with its real permission set, a console window
// on the loopback service and the two utility windows as the shell creates them.
struct PageApi {
  // developer_tools is passed into the build, and only the toggle test turns it on. The windows
  // are created after the build with their results discarded, so the backend holds console, help
  // and settings on the loopback URL, settings without minimize and maximize buttons.
  explicit PageApi(bool developer_tools = false) {
    auto fake = std::make_unique<webshell::FakeBackend>();
    // A raw pointer to the fake is kept before ownership moves into the app; it stays valid only
    // while app lives.
    backend = fake.get();
    webshell::AppBuilder builder;
    builder.plugin(std::make_unique<webshell::DialogPlugin>());
    builder.commands(handle_command);
    app = builder.build({.identity = {"Korvane", "0.1.0", "com.korvane.shell"},
                         .permissions = resolve_shell_permissions().value(),
                         .developer_tools = developer_tools},
                        std::move(fake));
    for (const char* label : {"console", "help"}) {
      (void)app->create_window({.label = label,
                                .url = webshell::WindowUrl::external(std::string(kLoopback) + "/"),
                                .title = "Korvane"});
    }
    (void)app->create_window({.label = "settings",
                              .url = webshell::WindowUrl::external(std::string(kLoopback) + "/"),
                              .title = "Korvane Settings",
                              .minimize = webshell::WindowButton::kHidden,
                              .maximize = webshell::WindowButton::kHidden});
  }

  // Sends a page command as if it came from the given window and origin. An empty optional means
  // no answer came at all; that is flagged as a failure and turned into a fail("no answer")
  // result, so callers always get a Result back.
  webshell::Result<json> call(std::string command,
                              json arguments = json::object(),
                              std::string label = "console",
                              std::string origin = kLoopback) {
    auto answer = backend->page_call({.command = std::move(command),
                                      .arguments = std::move(arguments),
                                      .window_label = std::move(label),
                                      .origin = std::move(origin)});
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(webshell::fail("no answer"));
  }

  std::string error(std::string command,
                    json arguments = json::object(),
                    std::string label = "console") {
    auto answer = call(std::move(command), std::move(arguments), std::move(label));
    // A success is turned into a marked text holding the JSON answer, so an unexpected success
    // shows in the EXPECT_EQ diff instead of an empty message.
    return answer ? "(no error: " + answer->dump() + ")" : answer.error().message;
  }

  webshell::FakeBackend* backend;
  std::unique_ptr<webshell::App> app;
};

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16;
    if (i + 1 < bytes.size())
      group |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size())
      group |= bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

// Deterministic bytes i * 7 + 3, wrapping at 256, so round trips can be compared; the first four
// are 3, 10, 17 and 24.
std::vector<std::uint8_t> pixels(std::size_t count) {
  std::vector<std::uint8_t> rgba(count);
  for (std::size_t i = 0; i < count; ++i) {
    rgba[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return rgba;
}

// Bytes the heap holds for the program right now.
// Large blocks are mapped on their own rather than carved from the heap; both count.
std::size_t heap_in_use() {
#ifdef _WIN32
  // The process's committed private memory: the heap's growth shows in it the same way.
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // PrivateUsage is only filled by the EX variant, so the extended struct is passed through the
  // base pointer type along with its own size.
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof counters);
  return counters.PrivateUsage;
#else
  // uordblks counts the bytes in use from the heap and hblkhd the bytes in separately mapped
  // blocks, and their sum is the total the function reports.
  auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(PageApi, UnknownRefusedAndNotAvailableAreThreeDifferentAnswers) {
  PageApi api;
  // An unknown command and a known but ungranted one get different sentences; commands that exist
  // only on mobile systems get a third.
  EXPECT_EQ(api.error("window.frobnicate"), "the shell has no command window.frobnicate");
  EXPECT_EQ(api.error("window.set-size", {{"width", 10}}),
            "the command window.set-size is not allowed for window console at origin "
            "http://127.0.0.1:41000");
  EXPECT_EQ(api.error("dialog.confirm", {{"message", "?"}}),
            "the command dialog.confirm is not allowed for window console at origin "
            "http://127.0.0.1:41000");
  EXPECT_EQ(api.error("window.activity-id"),
            "the command window.activity-id is not available on this platform: activities "
            "belong to mobile systems");
  EXPECT_EQ(api.error("window.scene-id"),
            "the command window.scene-id is not available on this platform: scenes belong to "
            "mobile systems");
  // A caller that may not call at all learns nothing about which commands exist.
  (void)api.app->create_window({.label = "startup-error", .url = {}, .title = "Korvane"});
  EXPECT_EQ(api.error("window.frobnicate", json::object(), "startup-error"),
            "the command window.frobnicate is not allowed for window startup-error at origin "
            "http://127.0.0.1:41000");
}

TEST(PageApi, TheNewCommandsAreGrantedToTheThreeWindowsAndNoOtherCaller) {
  const char* commands[] = {"window.theme",           "window.inner-position",
                            "window.outer-size",      "window.is-enabled",
                            "window.is-resizable",    "window.primary-monitor",
                            "window.cursor-position", "webview.toggle-devtools",
                            "path.resolve",           "image.size",
                            "resources.close",        "image.from-path"};
  PageApi api;
  (void)api.app->create_window({.label = "startup-error", .url = {}, .title = "Korvane"});
  for (const char* command : commands) {
    for (const char* label : {"console", "help", "settings"}) {
      auto answer = api.call(command, json::object(), label);
      // Called with no arguments, a granted command may still fail for missing arguments; only a
      // permission refusal fails the test here.
      EXPECT_TRUE(answer || answer.error().message.find("not allowed") == std::string::npos)
          << command << " in " << label << ": " << answer.error().message;
    }
    EXPECT_EQ(api.error(command, json::object(), "startup-error"),
              fmt::format("the command {} is not allowed for window startup-error at origin {}",
                          command, kLoopback));
    auto foreign = api.call(command, json::object(), "console", "http://localhost:41000");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message,
              fmt::format("the command {} is not allowed for window console at origin "
                          "http://localhost:41000",
                          command));
  }
}

TEST(PageApi, WindowQueriesReadTheWindowsStateAndSwitches) {
  PageApi api;
  auto* console = api.backend->find("console");
  console->inner_position = {105, 131};
  console->size = {1440, 900};
  console->frame_extra = {10, 36};
  console->traits.always_on_top = true;
  EXPECT_EQ(api.call("window.inner-position").value(), json({{"x", 105}, {"y", 131}}));
  // Outer size is the inner size plus the frame: 1440 + 10 = 1450 wide and 900 + 36 = 936 high.
  EXPECT_EQ(api.call("window.outer-size").value(), json({{"width", 1450}, {"height", 936}}));
  EXPECT_EQ(api.call("window.is-always-on-top").value(), true);

  struct Case {
    const char* command;
    bool console;
    bool settings;
  };
  // Settings was created with its minimize and maximize buttons hidden, so only those two queries
  // answer false for it.
  const Case cases[] = {
      {"window.is-enabled", true, true},      {"window.is-closable", true, true},
      {"window.is-maximizable", true, false}, {"window.is-minimizable", true, false},
      {"window.is-resizable", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api.call(c.command).value(), c.console) << c.command;
    // Asked from the console about Settings, and by Settings about itself.
    EXPECT_EQ(api.call(c.command, {{"label", "settings"}}).value(), c.settings) << c.command;
    EXPECT_EQ(api.call(c.command, json::object(), "settings").value(), c.settings) << c.command;
  }
  // A label naming no window is an error, not false.
  EXPECT_EQ(api.error("window.is-resizable", {{"label", "gone"}}), "window gone not found");
  EXPECT_EQ(api.error("window.theme", {{"label", "gone"}}), "window gone not found");
}

TEST(PageApi, MonitorsAndTheCursorComeFromTheDisplayOrNotAtAll) {
  PageApi api;
  // Two monitors: the first covers x 0 to 1919, and the second starts at x 1920, y -200 with scale
  // 2 and is the primary.
  api.backend->fake_monitors = {{{0, 0}, {1920, 1080}, 1.0}, {{1920, -200}, {2560, 1440}, 2.0}};
  api.backend->fake_primary = api.backend->fake_monitors[1];
  json second = {{"position", {{"x", 1920}, {"y", -200}}},
                 {"size", {{"width", 2560}, {"height", 1440}}},
                 {"scaleFactor", 2.0}};
  EXPECT_EQ(api.call("window.primary-monitor").value(), second);
  api.backend->fake_primary.reset();
  // No primary monitor gives JSON null rather than an error.
  EXPECT_EQ(api.call("window.primary-monitor").value(), json());

  EXPECT_EQ(api.call("window.monitor-from-point", {{"x", 2000}, {"y", -100}}).value(), second);
  // 1919.0 counts as a whole number and lies on the first monitor; -1 below lies on neither, which
  // gives null.
  EXPECT_EQ(api.call("window.monitor-from-point", {{"x", 1919.0}, {"y", 0}}).value()["size"],
            json({{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(api.call("window.monitor-from-point", {{"x", -1}, {"y", 0}}).value(), json());
  // A numeric string is not converted; the range in the message is that of a 32-bit signed int.
  EXPECT_EQ(api.error("window.monitor-from-point", {{"x", "1"}, {"y", 0}}),
            "argument x of command window.monitor-from-point must be a whole number from "
            "-2147483648 to 2147483647");
  EXPECT_EQ(api.error("window.monitor-from-point", {{"x", 1}}),
            "command window.monitor-from-point needs the argument y");

  EXPECT_EQ(api.error("window.cursor-position"),
            "the fake display does not tell where the pointer is");
  api.backend->fake_cursor = webshell::PhysicalPosition{640, 480};
  EXPECT_EQ(api.call("window.cursor-position").value(), json({{"x", 640}, {"y", 480}}));
}

TEST(PageApi, ThemeAndItsChangesReachListeningWindows) {
  PageApi api;
  EXPECT_EQ(api.call("window.theme").value(), "light");
  ASSERT_TRUE(api.call("event.listen", {{"event", "theme-changed"}}, "help"));
  ASSERT_TRUE(api.call("event.listen", {{"event", "exit-requested"}}, "settings"));

  api.backend->fake_theme = webshell::Theme::kDark;
  // The fake's theme is set before the change is delivered, so window.theme and the event agree.
  api.backend->host()->backend_theme_changed(webshell::Theme::kDark);
  EXPECT_EQ(api.call("window.theme").value(), "dark");
  ASSERT_EQ(api.backend->find("help")->scripts.size(), 1U);
  // The event reaches the page as escaped JSON inside the script, hence the backslash-quoted keys.
  EXPECT_NE(api.backend->find("help")->scripts[0].find(R"(\"event\":\"theme-changed\",)"
                                                       R"(\"payload\":\"dark\")"),
            std::string::npos)
      << api.backend->find("help")->scripts[0];
  // Windows that did not listen for theme-changed get no script.
  EXPECT_TRUE(api.backend->find("console")->scripts.empty());
  EXPECT_TRUE(api.backend->find("settings")->scripts.empty());

  api.backend->host()->backend_exit_requested();
  ASSERT_EQ(api.backend->find("settings")->scripts.size(), 1U);
  EXPECT_NE(api.backend->find("settings")->scripts[0].find(R"(\"event\":\"exit-requested\")"),
            std::string::npos);
  // Help listens only for theme-changed, so exit-requested adds nothing to its scripts.
  EXPECT_EQ(api.backend->find("help")->scripts.size(), 1U);
}

TEST(PageApi, DeveloperToolsToggleOnlyWhenTurnedOn) {
  PageApi off;
  EXPECT_EQ(off.error("webview.toggle-devtools"),
            "developer tools are off; start the shell with --devtools to turn them on");
  EXPECT_FALSE(off.backend->find("console")->devtools_open);

  PageApi on(/*developer_tools=*/true);
  ASSERT_TRUE(on.call("webview.toggle-devtools"));
  EXPECT_TRUE(on.backend->find("console")->devtools_open);
  // The label argument toggles another window's tools; toggling the console a second time closes
  // its own.
  ASSERT_TRUE(on.call("webview.toggle-devtools", {{"label", "help"}}));
  EXPECT_TRUE(on.backend->find("help")->devtools_open);
  ASSERT_TRUE(on.call("webview.toggle-devtools"));
  EXPECT_FALSE(on.backend->find("console")->devtools_open);
}

TEST(CommandLine, OnlyTheDeveloperToolsSwitchIsAccepted) {
  struct Case {
    std::vector<const char*> arguments;
    const char* error;  // nullptr: accepted
    bool developer_tools;
  };
  // A repeated switch is accepted; any other argument, whether empty, a URL or the switch with a
  // value, fails the whole line and is named in the message.
  const Case cases[] = {
      {{}, nullptr, false},
      {{"--devtools"}, nullptr, true},
      {{"--devtools", "--devtools"}, nullptr, true},
      {{"--help"}, "unknown argument --help", false},
      {{"--devtools", "http://example.test/"}, "unknown argument http://example.test/", false},
      {{"--devtools=1"}, "unknown argument --devtools=1", false},
      {{""}, "unknown argument ", false},
  };
  for (const auto& c : cases) {
    auto line = webshell::parse_command_line(c.arguments);
    if (c.error == nullptr) {
      ASSERT_TRUE(line) << line.error().message;
      EXPECT_EQ(line->developer_tools, c.developer_tools);
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().message, c.error);
    }
  }
}

TEST(PageApi, PathResolveReadsLeftToRightFromTheWorkingDirectory) {
  PageApi api;
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<std::string> paths;
    std::string result;
  };
  // Segments are read left to right: an absolute one restarts from itself, '..' drops the last
  // part, '.' and empty segments vanish and a trailing slash is removed, so {"/a/b", "../c",
  // "./d/"} gives /a/c/d and '..' at the root stays '/'.
  const Case cases[] = {
      {{}, cwd},
      {{"footage", "day 1"}, cwd + "/footage/day 1"},
      {{"/a/b", "../c", "./d/"}, "/a/c/d"},
      {{"/a", "b", "/x", "y"}, "/x/y"},
      {{"/a", "", "b"}, "/a/b"},
      {{"/.."}, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api.call("path.resolve", {{"paths", c.paths}}).value(), c.result)
        << json(c.paths).dump();
  }
  EXPECT_EQ(api.error("path.resolve", {{"paths", "a"}}),
            "argument paths of command path.resolve must be a list of texts");
}

TEST(PageApi, BaseDirectoriesAndTheApplicationsOwnFolders) {
  PageApi api;
  auto& directories = api.backend->fake_directories;
  directories = {{BaseDirectory::kConfig, "/home/op/.config"},
                 {BaseDirectory::kData, "/home/op/.local/share"},
                 {BaseDirectory::kLocalData, "/home/op/.local/share"},
                 {BaseDirectory::kCache, "/home/op/.cache"},
                 {BaseDirectory::kDownload, "/home/op/Downloads"},
                 {BaseDirectory::kHome, "/home/op"}};
  api.backend->resource_dir = "/opt/korvane";
  api.app->settle_data_root("/home/op/.local/share/com.korvane.shell");
  api.backend->temp_dir = "/tmp";
  struct Case {
    const char* directory;
    const char* path;  // nullptr: none given
    const char* result;
  };
  // Plain names answer the desktop's folder, and app- names end in the application identifier
  // under their base folder, with app-log adding logs. A given path is joined and normalised, so
  // clips/../a.mov under home becomes /home/op/a.mov, and docs/ under resource loses its slash.
  const Case cases[] = {
      {"download", nullptr, "/home/op/Downloads"},
      {"home", "clips/../a.mov", "/home/op/a.mov"},
      {"data", nullptr, "/home/op/.local/share"},
      {"app-data", nullptr, "/home/op/.local/share/com.korvane.shell"},
      {"app-config", "x", "/home/op/.config/com.korvane.shell/x"},
      {"app-cache", nullptr, "/home/op/.cache/com.korvane.shell"},
      {"app-local-data", nullptr, "/home/op/.local/share/com.korvane.shell"},
      {"app-log", nullptr, "/home/op/.local/share/com.korvane.shell/logs"},
      {"resource", "docs/", "/opt/korvane/docs"},
      {"temp", nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    json arguments = {{"directory", c.directory}};
    if (c.path != nullptr) {
      arguments["path"] = c.path;
    }
    EXPECT_EQ(api.call("path.resolve-directory", arguments).value(), c.result) << c.directory;
  }
  // A known kind the desktop lacks and an unknown name get different messages; names are matched
  // case by case, so Home is unknown.
  EXPECT_EQ(api.error("path.resolve-directory", {{"directory", "picture"}}),
            "the desktop defines no picture directory");
  EXPECT_EQ(api.error("path.resolve-directory", {{"directory", "Home"}}),
            "the shell knows no base directory Home");
}

TEST(PageApi, AnImageRoundTripsAndItsIdIsGoneOnceClosed) {
  PageApi api;
  // 3 x 2 pixels x 4 bytes of RGBA makes 24 bytes.
  auto rgba = pixels(3 * 2 * 4);
  auto id = api.call("image.new", {{"rgba", base64(rgba)}, {"width", 3}, {"height", 2}});
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(id->is_number_unsigned());
  EXPECT_EQ(api.call("image.size", {{"rid", *id}}).value(), json({{"width", 3}, {"height", 2}}));
  EXPECT_EQ(api.call("image.rgba", {{"rid", *id}}).value(), base64(rgba));
  ASSERT_TRUE(api.call("resources.close", {{"rid", *id}}));
  // Once closed, the id is unknown to the image queries and to a second close alike.
  std::string gone = fmt::format("window console holds no open resource {}", id->dump());
  EXPECT_EQ(api.error("image.size", {{"rid", *id}}), gone);
  EXPECT_EQ(api.error("resources.close", {{"rid", *id}}), gone);

  // Decoded images come from the toolkit; its refusals reach the page as they are.
  api.backend->image_decoder =
      [](std::span<const std::uint8_t> bytes) -> webshell::Result<webshell::Image> {
    // This decoder accepts exactly four bytes as a 1 x 1 image and refuses anything else with its
    // own sentence, which the page must receive unchanged.
    if (bytes.size() != 4) {
      return webshell::fail("the bytes are not an image the shell can read");
    }
    return webshell::Image{1, 1, {bytes.begin(), bytes.end()}};
  };
  auto decoded = api.call("image.from-bytes", {{"bytes", base64({1, 2, 3, 4})}});
  ASSERT_TRUE(decoded);
  EXPECT_GT(decoded->get<std::uint64_t>(), id->get<std::uint64_t>());  // ids are never reused
  EXPECT_EQ(api.call("image.rgba", {{"rid", *decoded}}).value(), base64({1, 2, 3, 4}));
  EXPECT_EQ(api.error("image.from-bytes", {{"bytes", base64({1, 2, 3})}}),
            "the bytes are not an image the shell can read");
}

TEST(PageApi, ImagesHaveABudgetPerImagePerWindowAndForTheShell) {
  PageApi api;
  // The decoder answers with an image of the size the bytes name: side x side.
  api.backend->image_decoder =
      [](std::span<const std::uint8_t> bytes) -> webshell::Result<webshell::Image> {
    // The first two bytes give the side, high byte first: image(4097) sends 0x10 and 0x01.
    auto side = static_cast<std::uint32_t>(bytes[0]) * 256 + bytes[1];
    return webshell::Image{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  };
  auto image = [&](std::uint32_t side, const char* label = "console") {
    return api.call("image.from-bytes",
                    {{"bytes", base64({std::uint8_t(side >> 8), std::uint8_t(side & 0xff)})}},
                    label);
  };
  // One image: at most 64 MiB, whatever the backend let through.
  EXPECT_EQ(image(4097).error().message,
            "the image is 4097 x 4097 pixels, 65 MiB decoded; an image may hold at most 64 MiB");
  // A window: 128 MiB; closing one makes room.
  auto first = image(4096);
  // 4096 x 4096 x 4 bytes is exactly 64 MiB, so two fill the 128 MiB window budget, and a 16 x 16
  // image of 1 KiB tips it over; the message shows 129 MiB because sizes are rounded up.
  ASSERT_TRUE(first);
  ASSERT_TRUE(image(4096));
  EXPECT_EQ(image(16).error().message,
            "the images of this window would hold 129 MiB, more than its 128 MiB; close some "
            "first");
  ASSERT_TRUE(api.call("resources.close", {{"rid", *first}}));
  ASSERT_TRUE(image(4096));
  // The shell: 256 MiB across windows; a window that goes gives its share back.
  ASSERT_TRUE(image(4096, "help"));
  ASSERT_TRUE(image(4096, "help"));
  EXPECT_EQ(image(16, "settings").error().message,
            "the images of all windows would hold 257 MiB, more than the shell's 256 MiB; close "
            "some first");
  api.backend->close_by_user("help");
  EXPECT_TRUE(image(4096, "settings"));

  // image.rgba answers with at most 16 MiB; larger images are refused, not left unanswered.
  auto large = image(2049, "settings");
  // 2049 x 2049 x 4 bytes is just over 16 MiB, the most image.rgba answers with, while 2048 x 2048
  // x 4 below is exactly 16 MiB and passes.
  ASSERT_TRUE(large);
  EXPECT_EQ(api.error("image.rgba", {{"rid", *large}}, "settings"),
            fmt::format("image.rgba answers with at most 16 MiB of pixels, and image {} holds "
                        "17 MiB; use a smaller image",
                        large->dump()));
  auto fits = image(2048, "settings");
  ASSERT_TRUE(fits);
  // 16,777,216 bytes make 5,592,405 full groups of three plus one leftover byte, so the base64
  // answer has 5,592,405 x 4 + 4 characters, which the integer division computes.
  EXPECT_EQ(api.call("image.rgba", {{"rid", *fits}}, "settings")->get<std::string>().size(),
            std::size_t{2048} * 2048 * 4 / 3 * 4 + 4);
}

TEST(Images, GifFramesAreCountedFromTheBlocksAlone) {
  // damaged drops the last three bytes instead of appending the trailer, so the final frame is cut
  // short.
  auto gif = [](int frames, bool extension, bool damaged) {
    std::vector<std::uint8_t> bytes = {'G',  'I', 'F', '8', '9', 'a', 1,   0,   1,  0,
                                       0x80, 0,   0,   0,   0,   0,   255, 255, 255};
    for (int i = 0; i < frames; ++i) {
      if (extension) {  // a graphic control extension before each frame
        bytes.insert(bytes.end(), {0x21, 0xf9, 4, 0, 10, 0, 0, 0});
      }
      bytes.insert(bytes.end(), {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4c, 1, 0});
    }
    if (damaged) {
      bytes.resize(bytes.size() - 3);
    } else {
      bytes.push_back(0x3b);
    }
    return bytes;
  };
  EXPECT_EQ(webshell::gif_frames(gif(1, false, false)), 1u);
  EXPECT_EQ(webshell::gif_frames(gif(1000, true, false)), 1000u);
  EXPECT_EQ(webshell::gif_frames(gif(5, true, true)), 5u);  // the last frame is cut short
  // A header alone and bytes that do not begin a GIF both count no frames.
  EXPECT_EQ(webshell::gif_frames(std::vector<std::uint8_t>{'G', 'I', 'F'}), 0u);
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_EQ(webshell::gif_frames(png), 0u);
}

TEST(Images, IconsAreScaledDownOnceAndAveraged) {
  // 128 x 64: left half opaque red, right half transparent green; to 64 x 32.
  webshell::Image image{128, 64, {}};
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 128; ++x) {
      bool left = x < 64;
      image.rgba.insert(image.rgba.end(),
                        {std::uint8_t(left ? 255 : 0), std::uint8_t(left ? 0 : 255), 0,
                         std::uint8_t(left ? 255 : 0)});
    }
  }
  // 128 x 64 is halved on both sides to 64 x 32, and the halves split at x 64, so each sampled
  // block is all red or all transparent.
  auto icon = webshell::shown_icon(image);
  ASSERT_TRUE(icon.valid());
  EXPECT_EQ(icon.width, 64u);
  EXPECT_EQ(icon.height, 32u);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = icon.rgba.data() + (std::size_t{y} * icon.width + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{255, 0, 0, 255}));
  // A fully transparent block comes out as all zeros, its green dropped.
  EXPECT_EQ(at(63, 31), (std::vector<int>{0, 0, 0, 0}));
  // Small images are shown as they are.
  webshell::Image small{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  // An image already small enough is returned byte for byte.
  EXPECT_EQ(webshell::shown_icon(small).rgba, small.rgba);
}

TEST(PageApi, ListenersGoWithThePageThatMadeThem) {
  PageApi api;
  // Counts the scripts a window received that mention job-done, one per delivery.
  auto deliveries = [&](const char* label) {
    return std::ranges::count_if(api.backend->find(label)->scripts, [](const std::string& script) {
      return script.find("job-done") != std::string::npos;
    });
  };
  auto emit = [&] { ASSERT_TRUE(api.call("event.emit", {{"event", "job-done"}})); };
  for (const char* label : {"console", "help", "settings"}) {
    ASSERT_TRUE(api.call("event.listen", {{"event", "job-done"}}, label));
  }
  emit();
  // The emitter is the console itself, call's default label, and it hears its own event.
  EXPECT_EQ(deliveries("console"), 1);
  // A reload or navigation in the console: its new page has not asked for the event.
  api.backend->host()->backend_window_event("console",
                                            {webshell::WindowEvent::Kind::kPageCommitted});
  emit();
  // After kPageCommitted the console's listener is gone: its count stays at 1 while help's goes to
  // 2.
  EXPECT_EQ(deliveries("console"), 1);
  EXPECT_EQ(deliveries("help"), 2);
  // It listens again, and is heard again.
  ASSERT_TRUE(api.call("event.listen", {{"event", "job-done"}}));
  emit();
  EXPECT_EQ(deliveries("console"), 2);
}

TEST(PageApi, ANulInAPathOrTextIsRefusedNotCut) {
  PageApi api;
  api.backend->image_decoder =
      [](std::span<const std::uint8_t>) -> webshell::Result<webshell::Image> {
    return webshell::Image{1, 1, {0, 0, 0, 255}};
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the std::string; a C string would end at it and pass the
  // check cut short.
  EXPECT_EQ(api.error("image.from-path", {{"path", "/etc/pass\0wd"s}}),
            "argument path of command image.from-path holds a NUL character, which no path or "
            "text may hold");
  EXPECT_EQ(api.error("path.resolve", {{"paths", json::array({"/tmp", "a\0b"s})}}),
            "argument paths of command path.resolve holds a NUL character, which no path or text "
            "may hold");
  // The same path without the NUL is accepted, with this decoder answering a 1 x 1 image whatever
  // the file holds.
  EXPECT_TRUE(api.call("image.from-path", {{"path", "/etc/passwd"}}));
}

TEST(PageApi, BadImageInputGetsOneSentenceAndKeepsNothing) {
  struct Case {
    const char* command;
    json arguments;
    const char* error;
  };
  // Twelve bytes are three pixels of RGBA, one pixel short of a 2 x 2 image's 16 bytes.
  std::string twelve = base64(pixels(12));
  // Width and height are checked before rgba: with an empty rgba the error still names the bad
  // dimension, and 0, 1.5, 8193 and 1e300 all get the same range sentence.
  const Case cases[] = {
      {"image.new",
       {{"rgba", twelve}, {"width", 2}, {"height", 2}},
       "an image of 2 x 2 pixels needs 16 bytes of RGBA (2 x 2 x 4), not 12"},
      {"image.new",
       {{"rgba", ""}, {"width", 0}, {"height", 2}},
       "argument width of command image.new must be a whole number from 1 to 8192"},
      {"image.new",
       {{"rgba", ""}, {"width", 2}, {"height", -3}},
       "argument height of command image.new must be a whole number from 1 to 8192"},
      {"image.new",
       {{"rgba", ""}, {"width", 1.5}, {"height", 2}},
       "argument width of command image.new must be a whole number from 1 to 8192"},
      {"image.new",
       {{"rgba", ""}, {"width", 8193}, {"height", 1}},
       "argument width of command image.new must be a whole number from 1 to 8192"},
      {"image.new",
       {{"rgba", ""}, {"width", 1e300}, {"height", 1}},
       "argument width of command image.new must be a whole number from 1 to 8192"},
      {"image.new",
       {{"rgba", "not base64!"}, {"width", 1}, {"height", 1}},
       "argument rgba of command image.new must be base64 text"},
      {"image.new",
       {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}},
       "argument rgba of command image.new must be text"},
      {"image.new", {{"width", 1}, {"height", 1}}, "command image.new needs the argument rgba"},
      {"image.from-bytes",
       {{"bytes", "A"}},
       "argument bytes of command image.from-bytes must be base64 text"},
      {"image.size", {{"rid", 999}}, "window console holds no open resource 999"},
      {"image.size", {{"rid", -1}}, "argument rid of command image.size must be a resource id"},
      {"image.rgba", {{"rid", "1"}}, "argument rid of command image.rgba must be a resource id"},
      {"resources.close",
       {{"rid", nullptr}},
       "argument rid of command resources.close must be a resource id"},
      {"resources.close", json::object(), "command resources.close needs the argument rid"},
  };
  for (const auto& c : cases) {
    // A fresh PageApi for each case, so the id check below starts from nothing.
    PageApi api;
    EXPECT_EQ(api.error(c.command, c.arguments), c.error) << c.command << c.arguments.dump();
    // Nothing was kept: the first id a page gets afterwards is the first one of all.
    EXPECT_EQ(
        api.call("image.new", {{"rgba", base64(pixels(4))}, {"width", 1}, {"height", 1}}).value(),
        1)
        << c.command << c.arguments.dump();
  }
}

// Small objects made in a loop never meet a byte budget: how many of them there may be is
// capped too, per window and for the shell, and a new page leaves room for what it makes.
TEST(PageApi, ImagesAndListenersHaveCountCapsAndANewPageGetsItsShareBack) {
  struct Cap {
    const char* what;
    std::function<webshell::Result<json>(PageApi&, const std::string&, int)> make;
    std::size_t per_window;
    std::size_t in_all;
    std::string window_full;
    std::string shell_full;
  };
  const std::string pixel = base64(pixels(4));
  const Cap caps[] = {
      {"1 x 1 images",
       [&](PageApi& api, const std::string& label, int) {
         return api.call("image.new", {{"rgba", pixel}, {"width", 1}, {"height", 1}}, label);
       },
       4096, 8192, "a window may hold at most 4096 images; close some first",
       "the shell may hold at most 8192 images across its windows; close some first"},
      {"event listeners",
       [](PageApi& api, const std::string& label, int n) {
         // Event names cycle through seven, so the cap counts listener registrations, not distinct
         // names.
         return api.call("event.listen", {{"event", fmt::format("job-{}", n % 7)}}, label);
       },
       1024, 2048, "a window may hold at most 1024 event listeners; stop listening to some first",
       "the shell may hold at most 2048 event listeners across its windows; stop listening to "
       "some first"},
  };
  for (const auto& cap : caps) {
    SCOPED_TRACE(cap.what);
    PageApi api;
    int n = 0;
    // The console is filled to its own cap and help up to the shell's total, so each cap refuses
    // in turn: 4096 + 4096 = 8192 images.
    for (std::size_t i = 0; i < cap.per_window; ++i) {
      ASSERT_TRUE(cap.make(api, "console", n++));
    }
    auto refused = cap.make(api, "console", n++);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, cap.window_full);
    for (std::size_t i = cap.per_window; i < cap.in_all; ++i) {
      ASSERT_TRUE(cap.make(api, "help", n++));
    }
    refused = cap.make(api, "settings", n++);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, cap.shell_full);
    // The console loads a new page: what the old one made no longer counts against anyone.
    api.backend->host()->backend_window_event("console",
                                              {webshell::WindowEvent::Kind::kPageCommitted});
    // The console's page commit frees its whole share, so both settings and console can make one
    // more.
    EXPECT_TRUE(cap.make(api, "settings", n++));
    EXPECT_TRUE(cap.make(api, "console", n++));
  }
}

TEST(PageApi, EventNamesHaveALengthCapAndTheSentenceDoesNotRepeatThem) {
  PageApi api;
  // 256 characters is the longest accepted name; listen and emit share the check, and even a 1 MiB
  // name gets a short message holding only its length.
  EXPECT_TRUE(api.call("event.listen", {{"event", std::string(256, 'a')}}));
  for (std::size_t length : {std::size_t{257}, std::size_t{1} << 20}) {
    for (const char* command : {"event.listen", "event.emit"}) {
      EXPECT_EQ(api.error(command, {{"event", std::string(length, 'a')}}),
                fmt::format("an event name may be at most 256 characters long, not {}", length))
          << command;
    }
  }
}

TEST(PageApi, AnImageFileTooLargeIsRefusedByItsSizeBeforeAnyOfItIsRead) {
  PageApi api;
  int reads = 0;
  api.backend->image_decoder =
      [&](std::span<const std::uint8_t>) -> webshell::Result<webshell::Image> {
    ++reads;
    return webshell::Image{1, 1, {1, 2, 3, 4}};
  };
  // A random folder name keeps concurrent runs apart, and Remove deletes the folder however the
  // test ends.
  auto folder = std::filesystem::temp_directory_path() /
                fmt::format("page-api-image-file-{}", std::random_device()());
  std::filesystem::create_directories(folder);
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{folder};
  const struct {
    const char* name;
    std::uintmax_t size;
    std::string refusal;  // empty: read
  } files[] = {
      {"at-the-cap.gif", webshell::kMaxImageFileBytes, ""},
      {"a-byte-over.gif", webshell::kMaxImageFileBytes + 1,
       "the image file {} holds 65 MiB, more than the 64 MiB an image file may hold"},
      {"huge.gif", std::uintmax_t{1} << 30,
       "the image file {} holds 1024 MiB, more than the 64 MiB an image file may hold"},
  };
  // At kMaxImageFileBytes the file is read once; one byte over, the refusal comes from the size
  // alone and the decoder is never reached, and 64 MiB plus a byte prints as 65 MiB because sizes
  // are rounded up.
  for (const auto& file : files) {
    auto path = folder / file.name;
    { std::ofstream create(path); }
    std::filesystem::resize_file(path, file.size);  // sparse: nothing is written
    reads = 0;
    auto answer = api.call("image.from-path", {{"path", path.string()}});
    if (file.refusal.empty()) {
      EXPECT_TRUE(answer) << file.name;
      EXPECT_EQ(reads, 1) << file.name;
    } else {
      ASSERT_FALSE(answer) << file.name;
      EXPECT_EQ(answer.error().message, fmt::format(fmt::runtime(file.refusal), path.string()));
      EXPECT_EQ(reads, 0) << file.name;
    }
  }
}

TEST(PageApi, AWindowCanNeitherUseNorCloseAnotherWindowsResources) {
  PageApi api;
  auto id = api.call("image.new", {{"rgba", base64(pixels(4))}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(id);
  // To another window the owner's resource looks missing, with the same sentence as an id that was
  // never made.
  std::string foreign = fmt::format("window help holds no open resource {}", id->dump());
  EXPECT_EQ(api.error("image.rgba", {{"rid", *id}}, "help"), foreign);
  EXPECT_EQ(api.error("resources.close", {{"rid", *id}}, "help"), foreign);
  // Naming the owner as a label changes nothing: resources belong to the caller.
  EXPECT_EQ(api.error("image.size", {{"rid", *id}, {"label", "console"}}, "help"), foreign);
  EXPECT_TRUE(api.call("image.size", {{"rid", *id}}));
}

TEST(PageApi, AWindowsResourcesAreReleasedWithIt) {
  if (heap_in_use() == 0) {
    GTEST_SKIP() << "the allocator keeps no figures here (a sanitizer build)";
  }
  PageApi api;
  constexpr std::size_t kSide = 1024;
  api.backend->image_decoder =
      [](std::span<const std::uint8_t>) -> webshell::Result<webshell::Image> {
    return webshell::Image{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4, 7)};
  };
  std::size_t before = heap_in_use();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(api.call("image.from-path", {{"path", "/a.png"}}, "help"));
  }
  // Four images of 1024 x 1024 x 4 bytes, 4 MiB each, must show in the heap before help closes.
  ASSERT_GE(heap_in_use(), before + 4 * kSide * kSide * 4);
  api.backend->close_by_user("help");
  // After help closes less than 1 MiB over the start remains, so all four images went with the
  // window.
  EXPECT_LT(heap_in_use(), before + kSide * kSide);
  (void)api.app->create_window({.label = "help", .url = {}, .title = "Korvane Help"});
  // A new window with the help label starts with no resources: id 1 is unknown to it.
  EXPECT_EQ(api.error("image.size", {{"rid", 1}}, "help"), "window help holds no open resource 1");
}

TEST(PageApi, TenThousandImagesMadeAndClosedLeaveTheHeapWhereItWas) {
  PageApi api;
  std::string rgba = base64(pixels(64 * 64 * 4));
  json arguments = {{"rgba", rgba}, {"width", 64}, {"height", 64}};
  // One round first, so that lazily made tables and caches count as the starting point.
  auto first = api.call("image.new", arguments);
  ASSERT_TRUE(first && api.call("resources.close", {{"rid", *first}}));
  std::size_t before = heap_in_use();
  for (int i = 0; i < 10000; ++i) {
    auto id = api.call("image.new", arguments);
    ASSERT_TRUE(id);
    ASSERT_TRUE(api.call("image.size", {{"rid", *id}}));
    ASSERT_TRUE(api.call("resources.close", {{"rid", *id}}));
  }
  std::size_t after = heap_in_use();
  // The 64 KiB margin catches small leaks: seven bytes kept per round would add 70,000 bytes over
  // 10,000 rounds.
  EXPECT_LT(after, before + 64 * 1024) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace korvane
