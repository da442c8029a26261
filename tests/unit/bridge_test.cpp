/*
 * Tests how a call from a page reaches the shell. parse_page_call turns JSON text into a command
 * and its arguments, and origin_of derives the calling page's origin. The Bridge fixture builds
 * the app on the fake backend with the shell's real permission set, its command handler and the
 * dialog plugin. Each test sends calls through the fake backend's page_call and checks the answer
 * together with what the backend recorded: window and dialog calls, injected scripts and window
 * state. The cases cover refusal by origin, argument checks that run before a command, dialogs
 * that answer later, window and web-view queries, path operations and event delivery.
 */
#include "webshell/bridge.h"

#include <gtest/gtest.h>

#include "commands.h"
#include "permission_set.h"
#include "webshell/app.h"
#include "webshell/dialog_plugin.h"
#include "webshell/fake_backend.h"

namespace korvane {
namespace {

using nlohmann::json;
using webshell::Invocation;

constexpr const char* kLoopback = "http://127.0.0.1:41000";

// Extra top-level keys are ignored, a missing "args" becomes an empty object, and arguments of any
// JSON type pass through for the command to check.
TEST(PageCall, ReadsCommandAndArgumentsAndRefusesAnythingElse) {
  auto call = webshell::parse_page_call(R"({"command":"app.name","args":{"a":1},"extra":true})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "app.name");
  EXPECT_EQ(call->arguments, json({{"a", 1}}));
  EXPECT_EQ(webshell::parse_page_call(R"({"command":"app.name"})")->arguments, json::object());
  // Arguments that are not an object are the command's argument error, not a malformed call.
  EXPECT_EQ(webshell::parse_page_call(R"({"command":"x","args":"text"})")->arguments, "text");

  struct Case {
    std::string text;
    const char* error;
  };
  // Malformed JSON, a top level that is no object, and a missing, non-text or empty command each
  // have their own message. The last case is about 10 MiB, far beyond the 1048576-byte limit, and
  // is refused for its size.
  const Case cases[] = {
      {"", "a call to the shell must be JSON text"},
      {"{\"command\":", "a call to the shell must be JSON text"},
      {"\"command\"", "a call to the shell needs a command name"},
      {"[]", "a call to the shell needs a command name"},
      {"{}", "a call to the shell needs a command name"},
      {R"({"command":7})", "a call to the shell needs a command name"},
      {R"({"command":""})", "a call to the shell needs a command name"},
      {R"({"command":"x","args":")" + std::string(10 * 1024 * 1024, 'x') + "\"}",
       "a call to the shell may hold at most 1048576 bytes"},
  };
  // Failure output shows only the first 40 characters, which keeps the 10 MiB case readable.
  for (const auto& c : cases) {
    auto parsed = webshell::parse_page_call(c.text);
    ASSERT_FALSE(parsed) << c.text.substr(0, 40);
    EXPECT_EQ(parsed.error().message, c.error) << c.text.substr(0, 40);
  }
}

// An origin is scheme, host and port. The port appears only when the address writes one, and IPv6
// brackets are kept. Opaque, empty and unparsable addresses give "null".
TEST(PageCall, TheTopPagesOriginComesFromItsAddress) {
  EXPECT_EQ(webshell::origin_of("http://127.0.0.1:41000/setup?mode=window#x"), kLoopback);
  EXPECT_EQ(webshell::origin_of("http://127.0.0.1/"), "http://127.0.0.1");
  EXPECT_EQ(webshell::origin_of("shell://localhost/index.html"), "shell://localhost");
  EXPECT_EQ(webshell::origin_of("http://[::1]:5/"), "http://[::1]:5");
  for (const char* opaque : {"about:blank", "data:text/html,x", "", "not a url"}) {
    EXPECT_EQ(webshell::origin_of(opaque), "null") << opaque;
  }
}

// The shell's application on the fake backend with its real permission set and commands, and
// one console window on the loopback service.
struct Bridge {
  // The raw pointer is taken before std::move hands the backend to build, because fake is empty
  // after the move.
  Bridge() {
    auto fake = std::make_unique<webshell::FakeBackend>();
    backend = fake.get();
    webshell::AppBuilder builder;
    builder.plugin(std::make_unique<webshell::DialogPlugin>());
    builder.commands(handle_command);
    app = builder.build({.identity = {"Korvane", "0.1.0", "com.korvane.shell"},
                         .permissions = resolve_shell_permissions().value()},
                        std::move(fake));
    (void)app->create_window({.label = "console",
                              .url = webshell::WindowUrl::external(std::string(kLoopback) + "/"),
                              .title = "Korvane",
                              .inner_size = {1440, 900}});
    // Clears what creating the console window recorded, so each test sees only the calls its own
    // steps cause.
    backend->clear_calls();
  }

  // Calls as a page would, through the backend's report; the answer if one came.
  std::optional<webshell::Result<json>> call(std::string command,
                                             json arguments = json::object(),
                                             std::string label = "console",
                                             std::string origin = kLoopback) {
    // The answer is nullopt while the command has not replied yet, as with the open file dialog in
    // the test further down.
    return backend->page_call({.command = std::move(command),
                               .arguments = std::move(arguments),
                               .window_label = std::move(label),
                               .origin = std::move(origin)});
  }

  // Points at the backend given to build; tests read its recorded calls, dialogs and window state
  // through it.
  webshell::FakeBackend* backend;
  std::unique_ptr<webshell::App> app;
};

// The call comes from an origin the permissions do not admit. It must be answered with an error
// naming command, window and origin, and the backend must record no call at all.
TEST(Bridge, ARefusedCallNeverRunsItsCommand) {
  Bridge bridge;
  (void)bridge.app->create_window({.label = "settings", .url = {}, .title = "Korvane Settings"});
  // Forgets the settings window's creation, so the empty check below covers only the refused call.
  bridge.backend->clear_calls();

  auto answer = bridge.call("close_utility_window", {{"utility", "settings"}}, "console",
                            "http://localhost:41000");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error().message,
            "the command close_utility_window is not allowed for window console at origin "
            "http://localhost:41000");
  // Neither the console nor the utility window was touched.
  EXPECT_TRUE(bridge.backend->calls().empty());
}

// A null topic counts as absent. The answer is an error that mentions the utility window, which
// shows the command itself ran rather than the argument check.
TEST(Bridge, AnAdmittedCallReachesTheShellsCommand) {
  Bridge bridge;
  // The utility-window operation itself answers; whichever text it gives, it ran.
  auto answer = bridge.call("open_utility_window", {{"utility", "console"}, {"topic", nullptr}});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_NE(answer->error().message.find("utility window"), std::string::npos)
      << answer->error().message;
}

TEST(Bridge, ArgumentsAreCheckedBeforeTheCommandRuns) {
  struct Case {
    const char* command;
    json arguments;
    const char* error;  // nullptr: the arguments pass and the command runs
  };
  const Case cases[] = {
      {"open_utility_window", json::object(),
       "command open_utility_window needs the argument utility"},
      {"open_utility_window",
       {{"utility", nullptr}},
       "command open_utility_window needs the argument utility"},
      {"open_utility_window",
       {{"utility", 1}},
       "argument utility of command open_utility_window must be text"},
      {"open_utility_window",
       {{"utility", "settings"}, {"returnContext", 3}},
       "argument returnContext of command open_utility_window must be text"},
      {"open_utility_window",
       {{"utility", "settings"}, {"section", json::array()}},
       "argument section of command open_utility_window must be text"},
      {"open_utility_window",
       {{"utility", "settings"}, {"topic", false}},
       "argument topic of command open_utility_window must be text"},
      {"open_utility_window", json("settings"),
       "the arguments of command open_utility_window must be one object of named values"},
      {"open_utility_window", json::array({"settings"}),
       "the arguments of command open_utility_window must be one object of named values"},
      {"close_utility_window",
       {{"utilty", "settings"}},
       "command close_utility_window needs the argument utility"},
      {"close_utility_window",
       {{"utility", json::object()}},
       "argument utility of command close_utility_window must be text"},
      {"open_utility_window",
       {{"utility", "x"}, {"section", nullptr}, {"unknown", {1, 2}}},
       nullptr},
      {"close_utility_window", {{"utility", "x"}, {"unknown", true}}, nullptr},
      {"path.join",
       {{"paths", {"a", 1}}},
       "argument paths of command path.join must be a list of texts"},
      {"dialog.message",
       {{"message", "hi"}, {"kind", "loud"}},
       "dialog kind loud is not one of info, warning, error"},
  };
  for (const auto& c : cases) {
    // A fresh Bridge for each case, so a dialog recorded in one case cannot show up in the next.
    Bridge bridge;
    auto answer = bridge.call(c.command, c.arguments);
    ASSERT_TRUE(answer) << c.arguments.dump();
    if (c.error == nullptr) {
      // Reached the command: its own answer, not an argument error.
      EXPECT_TRUE(!*answer && answer->error().message.find("argument") == std::string::npos)
          << c.arguments.dump();
    } else {
      ASSERT_FALSE(*answer) << c.arguments.dump();
      EXPECT_EQ(answer->error().message, c.error);
      // A refused call shows no dialog, so the check ran before the command.
      EXPECT_TRUE(bridge.backend->message_dialogs.empty());
    }
  }
}

// A message call shows exactly one dialog on the calling window, titled with the identity's name,
// and answers null.
TEST(Bridge, AlertBecomesAMessageBoxOfTheCallingWindow) {
  Bridge bridge;
  auto answer = bridge.call("dialog.message", {{"message", "Saved"}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, json());
  ASSERT_EQ(bridge.backend->message_dialogs.size(), 1U);
  EXPECT_EQ(bridge.backend->message_dialogs[0].first, "console");
  EXPECT_EQ(bridge.backend->message_dialogs[0].second.message, "Saved");
  EXPECT_EQ(bridge.backend->message_dialogs[0].second.title, "Korvane");

  // dialog.confirm answers with an error here and adds no second dialog.
  auto confirm = bridge.call("dialog.confirm", {{"message", "Sure?"}});
  ASSERT_TRUE(confirm && !*confirm);
  EXPECT_EQ(bridge.backend->message_dialogs.size(), 1U);
}

// The file dialog is recorded with its options, and page_call returns nothing until the recorded
// callback runs.
TEST(Bridge, AFileDialogAnswersWhenTheUserHasChosen) {
  Bridge bridge;
  auto answer = bridge.call("dialog.open", {{"multiple", true}, {"title", "Footage"}});
  EXPECT_FALSE(answer);  // nothing yet: the dialog is open
  ASSERT_EQ(bridge.backend->file_dialogs.size(), 1U);
  EXPECT_TRUE(bridge.backend->file_dialogs[0].first.multiple);
  EXPECT_EQ(bridge.backend->file_dialogs[0].first.title, "Footage");

  std::optional<webshell::Result<json>> later;
  // backend_invoke is called directly so that the later answer can be caught in a callback.
  bridge.backend->host()->backend_invoke(
      {.command = "dialog.save", .window_label = "console", .origin = kLoopback},
      [&](webshell::Result<json> result) { later = result; });
  // The save dialog is the second one recorded; calling its callback with no paths stands for
  // cancelling and is answered with null.
  bridge.backend->file_dialogs[1].second(std::vector<std::filesystem::path>{});
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(**later, json());  // cancelled

  std::optional<webshell::Result<json>> chosen;
  // Clearing the list puts the next dialog at index 0.
  bridge.backend->file_dialogs.clear();
  bridge.backend->host()->backend_invoke({.command = "dialog.open",
                                          .arguments = {{"multiple", true}},
                                          .window_label = "console",
                                          .origin = kLoopback},
                                         [&](webshell::Result<json> result) { chosen = result; });
  // The two chosen paths come back as a JSON list in the order given.
  bridge.backend->file_dialogs[0].second(std::vector<std::filesystem::path>{"/a.mov", "/b.mov"});
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ(**chosen, json({"/a.mov", "/b.mov"}));
}

// Without a label each query reads the calling console window (1440 by 900). A label selects
// another window, the fake's current monitor is 1920 by 1080, and an unknown label is reported by
// name.
TEST(Bridge, WindowQueriesReadTheCallingWindowUnlessAnotherIsNamed) {
  Bridge bridge;
  (void)bridge.app->create_window(
      {.label = "help", .url = {}, .title = "Korvane Help", .inner_size = {1040, 780}});
  EXPECT_EQ(bridge.call("window.inner-size")->value(), json({{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(bridge.call("window.title", {{"label", "help"}})->value(), "Korvane Help");
  EXPECT_EQ(bridge.call("window.labels")->value(), json({"console", "help"}));
  EXPECT_EQ(bridge.call("window.is-maximized")->value(), false);
  EXPECT_EQ(bridge.call("window.current-monitor")->value()["size"],
            json({{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(bridge.call("window.title", {{"label", "gone"}})->error().message,
            "window gone not found");

  // The title bar's maximise toggle is the one change a page may make.
  ASSERT_TRUE(*bridge.call("window.toggle-maximize"));
  // The first toggle maximises the console and the second restores it.
  EXPECT_TRUE(bridge.backend->find("console")->maximized);
  ASSERT_TRUE(*bridge.call("window.toggle-maximize"));
  EXPECT_FALSE(bridge.backend->find("console")->maximized);
}

// When a window's maximise button is hidden, the toggle answers null and does not maximise it. A
// window that is maximised anyway can still be restored.
TEST(Bridge, TheMaximiseToggleKeepsToTheWindowsOwnSwitch) {
  Bridge bridge;
  (void)bridge.app->create_window({.label = "settings",
                                   .url = {},
                                   .title = "Korvane Settings",
                                   .maximize = webshell::WindowButton::kHidden});
  auto toggled = bridge.call("window.toggle-maximize", {{"label", "settings"}});
  ASSERT_TRUE(toggled && *toggled);
  EXPECT_EQ(**toggled, json());
  EXPECT_FALSE(bridge.backend->find("settings")->maximized);

  // One that is maximised all the same can still be brought back.
  bridge.backend->find("settings")->maximized = true;
  ASSERT_TRUE(*bridge.call("window.toggle-maximize", {{"label", "settings"}}));
  EXPECT_FALSE(bridge.backend->find("settings")->maximized);
}

// With no menu the view fills the window from (0, 0). A menu bar drawn inside the window moves the
// view down by the bar's height and takes that height from it: a bar of 30 would give y 30 and a
// height of 870.
TEST(Bridge, TheWebViewIsWhereItSitsInTheWindow) {
  Bridge bridge;
  EXPECT_EQ(bridge.call("webview.position")->value(), json({{"x", 0}, {"y", 0}}));
  EXPECT_EQ(bridge.call("webview.size")->value(), json({{"width", 1440}, {"height", 900}}));

  // A menu bar drawn inside the window pushes the view down and takes its height.
  ASSERT_TRUE(bridge.app->set_menu({}, nullptr));
  std::uint32_t bar = bridge.backend->menu_bar_height;
  EXPECT_EQ(bridge.call("webview.position")->value(), json({{"x", 0}, {"y", bar}}));
  EXPECT_EQ(bridge.call("webview.size")->value(), json({{"width", 1440}, {"height", 900 - bar}}));
  EXPECT_EQ(bridge.call("webview.size", {{"label", "gone"}})->error().message,
            "window gone not found");
}

// join restarts at a later absolute part; normalize removes ".", resolves ".." against the part
// before it and collapses doubled slashes. basename drops a given ext and a trailing slash, and
// extname gives the last extension without its dot, or "" when there is none.
TEST(Bridge, PathOperations) {
  struct Case {
    const char* command;
    json arguments;
    json result;
  };
  const Case cases[] = {
      {"path.join", {{"paths", {"/footage", "day 1", "clip.mov"}}}, "/footage/day 1/clip.mov"},
      {"path.join", {{"paths", {"a", "/abs"}}}, "/abs"},
      {"path.normalize", {{"path", "/a/./b/../c//d"}}, "/a/c/d"},
      {"path.basename", {{"path", "/a/clip.mov"}}, "clip.mov"},
      {"path.basename", {{"path", "/a/clip.mov"}, {"ext", ".mov"}}, "clip"},
      {"path.basename", {{"path", "/a/dir/"}}, "dir"},
      {"path.dirname", {{"path", "/a/clip.mov"}}, "/a"},
      {"path.extname", {{"path", "/a/clip.tar.gz"}}, "gz"},
      {"path.extname", {{"path", "/a/README"}}, ""},
      {"path.is-absolute", {{"path", "/a"}}, true},
      {"path.is-absolute", {{"path", "a/b"}}, false},
  };
  Bridge bridge;
  for (const auto& c : cases) {
    auto answer = bridge.call(c.command, c.arguments);
    ASSERT_TRUE(answer && *answer) << c.command << c.arguments.dump();
    EXPECT_EQ(**answer, c.result) << c.command << c.arguments.dump();
  }
  // Once the data root is settled, "app-data" resolves against it, with "x/.." collapsed; an
  // unknown directory name is refused by name.
  bridge.app->settle_data_root("/tmp/korvane-native-test-x");
  EXPECT_EQ(bridge.call("path.resolve-directory", {{"directory", "app-data"}, {"path", "x/../y"}})
                ->value(),
            "/tmp/korvane-native-test-x/y");
  EXPECT_EQ(bridge.call("path.resolve-directory", {{"directory", "homes"}})->error().message,
            "the shell knows no base directory homes");
}

// Only help listens. A broadcast emit therefore injects one script into help and none into
// console, and emit-to console adds nothing to help. After unlisten with the returned id, a
// further emit adds no script.
TEST(Bridge, EventsReachOnlyWindowsThatListen) {
  Bridge bridge;
  (void)bridge.app->create_window({.label = "help", .url = {}, .title = "Korvane Help"});
  auto id = bridge.call("event.listen", {{"event", "footage/added"}}, "help");
  ASSERT_TRUE(id && *id);

  ASSERT_TRUE(*bridge.call("event.emit", {{"event", "footage/added"}, {"payload", {{"n", 2}}}}));
  EXPECT_TRUE(bridge.backend->find("console")->scripts.empty());
  ASSERT_EQ(bridge.backend->find("help")->scripts.size(), 1U);
  const std::string& script = bridge.backend->find("help")->scripts[0];
  EXPECT_NE(script.find("webshell:event"), std::string::npos);
  // The payload sits inside the script as escaped JSON text, hence the backslashes before the
  // quotes.
  EXPECT_NE(script.find(R"(\"n\":2)"), std::string::npos) << script;

  ASSERT_TRUE(*bridge.call("event.emit-to", {{"target", "console"}, {"event", "footage/added"}}));
  EXPECT_EQ(bridge.backend->find("help")->scripts.size(), 1U);

  ASSERT_TRUE(*bridge.call("event.unlisten", {{"event", "footage/added"}, {"id", **id}}, "help"));
  ASSERT_TRUE(*bridge.call("event.emit", {{"event", "footage/added"}}));
  EXPECT_EQ(bridge.backend->find("help")->scripts.size(), 1U);

  // An event name holding quotes, parentheses or spaces is refused, so it never reaches an
  // injected script.
  EXPECT_EQ(bridge.call("event.emit", {{"event", "a'); alert(1); ('"}})->error().message,
            "event name a'); alert(1); (' may only hold letters, digits and the characters - _ : "
            "/ .");
}

}  // namespace
}  // namespace korvane
