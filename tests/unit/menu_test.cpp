/*
 * Drives the menu installer and command handler through a fake application backend, and checks the
 * menu bar's contents, which windows get shown, focused, scripted, zoomed or opened, and what each
 * item writes to standard error. Fixture creates the requested windows, installs the menu with a
 * fixed terminology document path and then clears the backend's call log, so every later check on
 * calls() sees only what the activated item did. Items are activated through the backend's
 * menu-item hook, the way a menu bar delivers them. The last tests show that a zoom receipt goes
 * to the data root fixed at install time under the test-root variable, and nowhere outside a test
 * run.
 */
#include "menu.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app_state.h"
#include "receipts.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::FakeApp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Calls = std::vector<std::string>;
using Scripts = std::vector<std::string>;

// The second script nav-ingest-new must evaluate in the console: after a 60 ms delay it clicks the
// chooser element if it is displayed, and otherwise focuses the directory field.
// TheChooserScriptIsTheFixedText pins both its length and its text.
constexpr std::string_view kChooserScript =
    "setTimeout(() => {const choose = document.getElementById('i-choose');if (choose && "
    "getComputedStyle(choose).display !== 'none') choose.click();else "
    "document.getElementById('i-dir')?.focus();}, 60);";

// The script a navigation item evaluates in the console: a click on the nav button whose data-v
// attribute names the view, skipped by the optional chaining when no such button exists. For
// example nav_script("review") clicks nav button[data-v="review"].
std::string nav_script(std::string_view view) {
  return "document.querySelector('nav button[data-v=\"" + std::string(view) + "\"]')?.click();";
}

// An application with the console open and the menu installed outside a test run.
struct Fixture {
  // Each label becomes a window on the same loopback URL, and the default is the console alone.
  // Calls made while creating windows and installing the menu are cleared at the end, so tests see
  // only the calls caused by activate().
  explicit Fixture(std::vector<std::string> windows = {"console"}) {
    for (const auto& label : windows) {
      EXPECT_TRUE(fake.app->create_window(
          {.label = label, .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
    }
    // The path given here is the document that help-terms later hands to the opener, as
    // OperatorTermsStartsTheOpenerWithTheDocumentAlone checks.
    EXPECT_TRUE(install_menu(*fake.app, "/bundle/docs/terminology.md"));
    fake.backend->clear_calls();
  }
  webshell::FakeBackend& backend() { return *fake.backend; }
  // Dereferences find() directly, so the label must name a window that exists when this is called.
  webshell::FakeBackend::FakeWindow& window(std::string_view label) {
    return *fake.backend->find(label);
  }
  // Activates an item the way the menu bar does and returns what it wrote to standard error.
  std::string activate(const std::string& id) {
    ::testing::internal::CaptureStderr();
    fake.backend->activate_menu_item(id);
    return ::testing::internal::GetCapturedStderr();
  }
  // Declared before fake, so the test-root variable is already held at nullopt when the
  // application is built and install_menu runs; that keeps these tests outside a test run, where
  // no zoom receipt is written.
  EnvGuard no_test_root{"KORVANE_NATIVE_TEST_ROOT", std::nullopt};
  FakeApp fake;
};

// One line per entry: "<submenu> | <entry>", the way a reader checks it against the design.
std::vector<std::string> describe(const webshell::Menu& menu) {
  // Looked up with at(), so a standard item missing from this map throws and fails the test
  // instead of printing a blank name.
  static const std::map<webshell::StandardItem, std::string> kNames = {
      {webshell::StandardItem::kAbout, "About"},
      {webshell::StandardItem::kHide, "Hide"},
      {webshell::StandardItem::kHideOthers, "Hide Others"},
      {webshell::StandardItem::kShowAll, "Show All"},
      {webshell::StandardItem::kQuit, "Quit"},
      {webshell::StandardItem::kCloseWindow, "Close Window"},
      {webshell::StandardItem::kUndo, "Undo"},
      {webshell::StandardItem::kRedo, "Redo"},
      {webshell::StandardItem::kCut, "Cut"},
      {webshell::StandardItem::kCopy, "Copy"},
      {webshell::StandardItem::kPaste, "Paste"},
      {webshell::StandardItem::kSelectAll, "Select All"},
      {webshell::StandardItem::kMinimize, "Minimize"},
      {webshell::StandardItem::kMaximize, "Maximize"},
  };
  std::vector<std::string> lines;
  // Walks submenus and items in order, so the returned vector also pins the order of the bar.
  for (const auto& submenu : menu.submenus) {
    // Every submenu must be enabled; a disabled one fails here with its label in the message.
    EXPECT_TRUE(submenu.enabled) << submenu.label;
    for (const auto& item : submenu.items) {
      std::string line = submenu.label + " | ";
      switch (item.kind) {
        case webshell::MenuItem::Kind::kSeparator:
          line += "---";
          break;
        case webshell::MenuItem::Kind::kStandard:
          line += "standard " + kNames.at(item.standard);
          // Only About carries a name and version, appended after its kind, as in the first
          // expected line with its 0.1.0.
          if (item.standard == webshell::StandardItem::kAbout) {
            line += " " + item.about_name + " " + item.about_version;
          }
          break;
        case webshell::MenuItem::Kind::kText:
          // Only text items are checked for being enabled; separators and standard items have no
          // such check.
          EXPECT_TRUE(item.enabled) << item.id;
          // Format: id, quoted label, then the main accelerator and each extra one in parentheses,
          // e.g. zoom-out "Zoom Out" CmdOrCtrl+- (CmdOrCtrl+NumpadSubtract).
          line += item.id + " \"" + item.label + "\"";
          if (item.accelerator) {
            line += " " + *item.accelerator;
          }
          for (const auto& extra : item.extra_accelerators) {
            line += " (" + extra + ")";
          }
          break;
      }
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(InstallMenu, InstallsTheMenuBarInItsOrder) {
  Fixture f;
  ASSERT_TRUE(f.backend().menu);
  // The whole bar in one list: an added, removed, reordered or relabelled entry, or a changed
  // accelerator, fails this single comparison.
  const std::vector<std::string> expected = {
      "Korvane | standard About Korvane 0.1.0",
      "Korvane | ---",
      "Korvane | settings \"Settings\u2026\" CmdOrCtrl+,",
      "Korvane | ---",
      "Korvane | standard Hide",
      "Korvane | standard Hide Others",
      "Korvane | standard Show All",
      "Korvane | ---",
      "Korvane | standard Quit",
      "File | nav-ingest-new \"Add Footage\u2026\" CmdOrCtrl+O",
      "File | ---",
      "File | export-clipmap \"Export Clip Map\u2026\"",
      "File | ---",
      "File | standard Close Window",
      "Edit | standard Undo",
      "Edit | standard Redo",
      "Edit | ---",
      "Edit | standard Cut",
      "Edit | standard Copy",
      "Edit | standard Paste",
      "Edit | standard Select All",
      "View | nav-ingest \"Ingest\" CmdOrCtrl+1",
      "View | nav-review \"Review\" CmdOrCtrl+2",
      "View | nav-publish \"Deliver\" CmdOrCtrl+3",
      "View | nav-handoff \"Handoff\" CmdOrCtrl+4",
      "View | nav-library \"Library\" CmdOrCtrl+5",
      "View | ---",
      "View | zoom-in \"Zoom In\" CmdOrCtrl+= (CmdOrCtrl+Plus) (CmdOrCtrl+NumpadAdd)",
      "View | zoom-out \"Zoom Out\" CmdOrCtrl+- (CmdOrCtrl+NumpadSubtract)",
      "View | actual-size \"Actual Size\" CmdOrCtrl+0 (CmdOrCtrl+Numpad0)",
      "Window | standard Minimize",
      "Window | standard Maximize",
      "Help | help-guide \"Korvane Help\" CmdOrCtrl+Shift+/",
      "Help | help-terms \"Operator Terms\"",
      "Help | ---",
      "Help | refresh-ui \"Refresh Korvane\"",
  };
  EXPECT_EQ(describe(*f.backend().menu), expected);
}

// Alt and the marked letter reach every submenu of the bar and every item of the shell's: the
// letter is in the label, and no two of a menu's own items share one.
TEST(InstallMenu, EverySubmenuAndItemHasAMnemonicOfItsOwnLabel) {
  Fixture f;
  ASSERT_TRUE(f.backend().menu);
  std::set<std::string> bar;
  for (const auto& submenu : f.backend().menu->submenus) {
    SCOPED_TRACE(submenu.label);
    // An empty mnemonic would be found at position 0 of any label, which is why the next check
    // also requires it to be non-empty.
    EXPECT_NE(submenu.label.find(submenu.mnemonic), std::string::npos);
    // bar collects the submenus' letters; insert().second is false for a repeat, so two submenus
    // sharing a letter fail.
    EXPECT_TRUE(!submenu.mnemonic.empty() && bar.insert(submenu.mnemonic).second);
    // Reset for each submenu: items only need distinct letters within their own menu, not across
    // the bar.
    std::set<std::string> taken;
    for (const auto& item : submenu.items) {
      // Separators and standard items are skipped; only text items are checked.
      if (item.kind == webshell::MenuItem::Kind::kText) {
        SCOPED_TRACE(item.label);
        EXPECT_NE(item.label.find(item.mnemonic), std::string::npos);
        EXPECT_TRUE(!item.mnemonic.empty() && taken.insert(item.mnemonic).second);
      }
    }
  }
}

TEST(HandleMenuCommand, NavigationItemsSwitchTheConsoleView) {
  struct Case {
    std::string id;
    Scripts scripts;
  };
  // export-clipmap switches to the handoff view like a navigation item, and nav-ingest-new runs
  // the chooser script after the ingest switch.
  const Case cases[] = {
      {"nav-ingest", {nav_script("ingest")}},
      {"nav-review", {nav_script("review")}},
      {"nav-publish", {nav_script("publish")}},
      {"nav-handoff", {nav_script("handoff")}},
      {"nav-library", {nav_script("library")}},
      {"export-clipmap", {nav_script("handoff")}},
      {"nav-ingest-new", {nav_script("ingest"), std::string(kChooserScript)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Activated from the Settings window's menu bar while the console is hidden behind it.
    Fixture f({"console", "settings"});
    // With settings present and the console hidden, the test shows the command goes to the console
    // rather than to the window the item came from, and brings it back into view.
    f.window("console").visible = false;

    EXPECT_EQ(f.activate(c.id), "");

    EXPECT_EQ(f.window("console").scripts, c.scripts);
    EXPECT_TRUE(f.window("console").visible);
    EXPECT_TRUE(*f.backend().is_focused("console"));
    // Expected order is show, focus, then one eval per script; the is_focused entry is there
    // because the fake logs the query made by the check just above.
    Calls expected{"show console", "focus console"};
    for (std::size_t i = 0; i < c.scripts.size(); ++i) {
      expected.push_back("eval console");
    }
    expected.push_back("is_focused console");  // from the check above
    EXPECT_EQ(f.backend().calls(), expected);
    // Settings exists and is in front, yet gets no script.
    EXPECT_TRUE(f.window("settings").scripts.empty());
  }
}

TEST(HandleMenuCommand, TheChooserScriptIsTheFixedText) {
  EXPECT_EQ(kChooserScript.size(), 197u);
  Fixture f;
  f.activate("nav-ingest-new");
  // ASSERT so that the [1] index below is never reached when fewer than two scripts ran.
  ASSERT_EQ(f.window("console").scripts.size(), 2u);
  EXPECT_EQ(f.window("console").scripts[1], kChooserScript);
}

TEST(HandleMenuCommand, NavigationWithoutAConsoleOrWithRefusalsIsSilent) {
  {
    Fixture f({"console", "help"});
    // With the console closed by the user there is no target; clear_calls drops the close itself
    // from the log, so the empty-calls check covers only the three activations.
    f.backend().close_by_user("console");
    f.backend().clear_calls();
    for (const auto* id : {"nav-review", "nav-ingest-new", "export-clipmap"}) {
      EXPECT_EQ(f.activate(id), "") << id;
    }
    EXPECT_TRUE(f.backend().calls().empty());
    // The help window is not used in the console's place.
    EXPECT_TRUE(f.window("help").scripts.empty());
  }
  {
    // Each step runs even when the one before it was refused.
    Fixture f;
    // show, focus and eval are all refused for the console; the call log still lists every step,
    // with two evals for nav-ingest-new's two scripts, and nothing is printed.
    f.backend().fail("show", "console", "no");
    f.backend().fail("focus", "console", "no");
    f.backend().fail("eval", "console", "no");
    EXPECT_EQ(f.activate("nav-ingest-new"), "");
    EXPECT_EQ(f.backend().calls(),
              (Calls{"show console", "focus console", "eval console", "eval console"}));
  }
}

// Which window is the working one has its own table of cases; this proves the reload follows it.
TEST(HandleMenuCommand, RefreshReloadsTheWorkingWindowOnly) {
  struct Case {
    std::vector<std::string> windows;
    std::optional<std::string> focused;
    std::optional<std::string> reloaded;
  };
  // The focused window is reloaded when there is one; with nothing focused the console is
  // reloaded, and with no console and nothing focused no window is.
  const Case cases[] = {
      {{"console", "settings", "help"}, "settings", "settings"},
      {{"console", "settings", "help"}, std::nullopt, "console"},
      {{"settings", "help"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focused.value_or("nothing focused"));
    Fixture f(c.windows);
    f.backend().set_focused(c.focused);

    EXPECT_EQ(f.activate("refresh-ui"), "");

    // Every window is checked: only the expected one holds the single reload script, and the rest
    // hold none.
    for (const auto& label : c.windows) {
      EXPECT_EQ(f.window(label).scripts,
                label == c.reloaded ? Scripts{"location.reload();"} : Scripts{})
          << label;
    }
  }
}

TEST(HandleMenuCommand, OpensSettingsAndHelpAndZooms) {
  Fixture f;
  EXPECT_EQ(f.activate("settings"), "");
  ASSERT_NE(f.backend().find("settings"), nullptr);
  // Settings opens as a new window on the service's base URL with the /setup path and the
  // mode=window query; help below follows the same pattern with /help.
  EXPECT_EQ(f.window("settings").url, "http://127.0.0.1:4100/setup?mode=window");

  EXPECT_EQ(f.activate("help-guide"), "");
  ASSERT_NE(f.backend().find("help"), nullptr);
  EXPECT_EQ(f.window("help").url, "http://127.0.0.1:4100/help?mode=window");

  // Help has focus now: the zoom goes to it.
  EXPECT_EQ(f.activate("zoom-in"), "");
  // Zoom moves in steps of 0.25: zoom-in takes 1.0 to 1.25 to 1.5, zoom-out goes back to 1.25, and
  // actual-size resets to 1.0.
  EXPECT_EQ(f.window("help").zoom, 1.25);
  EXPECT_EQ(f.activate("zoom-in"), "");
  EXPECT_EQ(f.window("help").zoom, 1.5);
  EXPECT_EQ(f.activate("zoom-out"), "");
  EXPECT_EQ(f.window("help").zoom, 1.25);
  EXPECT_EQ(f.activate("actual-size"), "");
  EXPECT_EQ(f.window("help").zoom, 1.0);
  // The console was never zoomed, and the shared ZoomLevel state ends at 1.0 after actual-size.
  EXPECT_EQ(f.window("console").zoom, 1.0);
  EXPECT_EQ(f.fake.app->state<ZoomLevel>().factor, 1.0);
}

TEST(HandleMenuCommand, ReportsTheThreeFailuresOnStandardError) {
  {
    Fixture f;
    // Without a console, both Settings and Help fail with the same main-window reason, each as one
    // line on standard error.
    f.backend().close_by_user("console");
    EXPECT_EQ(f.activate("settings"),
              "Korvane Settings failed to open: Korvane's main window is unavailable\n");
    EXPECT_EQ(f.activate("help-guide"),
              "Korvane Help failed to open: Korvane's main window is unavailable\n");
  }
  {
    Fixture f;
    // A refused window creation passes the backend's own message through after the item's prefix.
    f.backend().fail("create", "help", "out of windows");
    EXPECT_EQ(f.activate("help-guide"), "Korvane Help failed to open: out of windows\n");
  }
  {
    Fixture f;
    f.backend().fail("set_zoom", "console", "the web view is gone");
    EXPECT_EQ(f.activate("zoom-in"), "Korvane native zoom failed: the web view is gone\n");
    // The refused set_zoom leaves the shared ZoomLevel at 1.0, so the factor is not advanced when
    // the window refuses it.
    EXPECT_EQ(f.fake.app->state<ZoomLevel>().factor, 1.0);
  }
  {
    // Other refusals stay silent.
    Fixture f;
    f.backend().fail("eval", "console", "no");
    EXPECT_EQ(f.activate("refresh-ui"), "");
  }
}

TEST(HandleMenuCommand, WhileTheServiceIsDownItsItemsSaySoAndDoNothing) {
  Fixture f;
  // Clearing the service port is what marks the service as down to the handler.
  f.fake.app->state<ServerChild>().port.reset();
  const std::pair<const char*, const char*> items[] = {
      {"settings", "Korvane Settings failed to open: the console service is not running\n"},
      {"help-guide", "Korvane Help failed to open: the console service is not running\n"},
      {"zoom-in", "Korvane native zoom failed: the console service is not running\n"},
      {"zoom-out", "Korvane native zoom failed: the console service is not running\n"},
      {"actual-size", "Korvane native zoom failed: the console service is not running\n"},
      {"nav-ingest", "Korvane view switch failed: the console service is not running\n"},
      {"nav-ingest-new", "Korvane view switch failed: the console service is not running\n"},
      {"nav-review", "Korvane view switch failed: the console service is not running\n"},
      {"nav-publish", "Korvane view switch failed: the console service is not running\n"},
      {"nav-handoff", "Korvane view switch failed: the console service is not running\n"},
      {"nav-library", "Korvane view switch failed: the console service is not running\n"},
      {"export-clipmap", "Korvane view switch failed: the console service is not running\n"},
  };
  // Each listed item reports that the service is not running, with the prefix of its kind: opening
  // a window, zooming or switching the view.
  for (const auto& [id, line] : items) {
    EXPECT_EQ(f.activate(id), line) << id;
  }
  // No backend call was made and no window was created for any of these items, and the console's
  // zoom is untouched.
  EXPECT_TRUE(f.backend().calls().empty());
  EXPECT_EQ(f.backend().window_labels(), (Calls{"console"}));
  EXPECT_EQ(f.window("console").zoom, 1.0);
  // Refresh still reloads what the console shows (the stopped page), silently.
  EXPECT_EQ(f.activate("refresh-ui"), "");
}

TEST(HandleMenuCommand, IgnoresIdentifiersItDoesNotKnow) {
  Fixture f({"console", "help"});
  // Near misses count as unknown too: a trailing space, a different case, an unlisted view name
  // and the names of standard items.
  for (const auto* id : {"", "Settings", "nav-ingest ", "nav-deliver", "about", "quit",
                         "close-window", "copy", "zoom", "open_utility_window"}) {
    EXPECT_EQ(f.activate(id), "") << id;
  }
  EXPECT_TRUE(f.backend().calls().empty());
  EXPECT_EQ(f.backend().window_labels(), (Calls{"console", "help"}));
}

// The stand-in opener is xdg-open found on PATH, as on Linux; see web_policy_test.cpp.
#ifndef _WIN32
TEST(HandleMenuCommand, OperatorTermsStartsTheOpenerWithTheDocumentAlone) {
  TempDir dir;
  fs::path record = dir.path() / "opened.txt";
  // The opener writes its argument count and then each argument, each followed by '|', to a .part
  // file and renames it, so the record appears whole and the polling loop never reads half of it.
  write_file(dir.path() / "bin" / "xdg-open",
             "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + record.string() + ".part'\nmv '" +
                 record.string() + ".part' '" + record.string() + "'\n");
  fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all);
  // The fake opener's folder comes first; the system folders follow so the script's shell and mv
  // are found.
  EnvGuard path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  Fixture f;

  EXPECT_EQ(f.activate("help-terms"), "");

  // The opener runs apart from the handler, so the test polls up to 300 times every 50 ms, about
  // 15 seconds, for the record to appear.
  for (int i = 0; i < 300 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // "1|" means exactly one argument, the document path given at install time, with nothing else on
  // the command line.
  EXPECT_EQ(read_file(record), "1|/bundle/docs/terminology.md|");
  EXPECT_TRUE(f.backend().calls().empty());
}

TEST(HandleMenuCommand, OperatorTermsWithoutAnOpenerDoesNothingVisible) {
  TempDir empty;
  // A PATH holding only an empty folder leaves no opener to find; the item still prints nothing
  // and touches no window.
  EnvGuard path("PATH", empty.path().string());
  Fixture f;
  EXPECT_EQ(f.activate("help-terms"), "");
  EXPECT_TRUE(f.backend().calls().empty());
}
#endif

TEST(InstallMenu, FixesTheZoomReceiptPathOnceInATestRun) {
  TempDir temp("korvane-unit-temp-");
  fs::path first = temp.path() / "korvane-native-test-first";
  FakeApp fake;
  fake.backend->temp_dir = temp.path();
  fs::create_directories(first);
  // The data root is settled before install, and the test-root variable is set only around
  // install_menu; afterwards it names a different folder.
  fake.app->settle_data_root(first);
  ASSERT_TRUE(fake.app->create_window(
      {.label = "console", .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
  {
    EnvGuard root("KORVANE_NATIVE_TEST_ROOT", first.string());
    ASSERT_TRUE(install_menu(*fake.app, "/bundle/docs/terminology.md"));
  }
  EnvGuard later("KORVANE_NATIVE_TEST_ROOT", (temp.path() / "korvane-native-test-later").string());

  fake.backend->activate_menu_item("zoom-in");

  // The receipt lands under the first root, so that root was fixed when the menu was installed and
  // not read again at activation; the later folder is never created.
  EXPECT_EQ(read_file(first / "native-window-zoom.json"), format_zoom_receipt("zoom-in", 1.25));
  EXPECT_FALSE(fs::exists(temp.path() / "korvane-native-test-later"));
}

TEST(InstallMenu, WritesNoReceiptOutsideATestRun) {
  TempDir temp("korvane-unit-temp-");
  Fixture f;
  // Both folders the backend offers point at one empty folder; after a zoom that did change the
  // window, it is still empty, so no receipt was written there.
  f.fake.backend->temp_dir = temp.path();
  f.fake.backend->data_dir = temp.path();
  EXPECT_EQ(f.activate("zoom-in"), "");
  EXPECT_EQ(f.window("console").zoom, 1.25);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(InstallMenu, AFailureLeavesNeitherMenuNorHandler) {
  TempDir temp("korvane-unit-temp-");
  struct Case {
    std::string name;
    std::optional<std::string> test_root;
    bool menu_refused;
    std::string error;
  };
  const Case cases[] = {
      // Set-up settles the data root before the menu; without it the receipt has no home.
      {"test run without a data root", "", false, "Korvane's data directory is not known yet"},
      {"menu refused", std::nullopt, true, "no menu bar here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard root("KORVANE_NATIVE_TEST_ROOT", c.test_root);
    FakeApp fake;
    fake.backend->temp_dir = temp.path();
    ASSERT_TRUE(fake.app->create_window(
        {.label = "console", .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
    if (c.menu_refused) {
      // The two-argument fail() refuses set_menu itself, whatever the window.
      fake.backend->fail("set_menu", "no menu bar here");
    }

    auto installed = install_menu(*fake.app, "/bundle/docs/terminology.md");

    // Either failure leaves no menu on the backend, and the zoom-in activation below makes no call
    // and leaves zoom at 1.0, so no handler was left behind either.
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, c.error);
    EXPECT_FALSE(fake.backend->menu);
    fake.backend->clear_calls();
    fake.backend->activate_menu_item("zoom-in");
    EXPECT_TRUE(fake.backend->calls().empty());
    EXPECT_EQ(fake.backend->find("console")->zoom, 1.0);
  }
}

}  // namespace
}  // namespace korvane
