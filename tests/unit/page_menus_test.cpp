// Menus, context menus and tray icons that pages build, against the fake backend with the
// shell's own menu installed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

#include "menu.h"
#include "test_support.h"
#include "webshell/accelerator.h"

namespace korvane {
namespace {

using nlohmann::json;
using testing::EnvGuard;
using testing::FakeApp;
using webshell::PageMenu;
using webshell::PageMenuNode;

struct Pages {
  // Each fixture starts with two windows, console and settings, both on the same external address,
  // and then installs the shell's own menu. The accelerator tests below compare against that
  // menu's keys and item names.
  Pages() {
    for (const char* label : {"console", "settings"}) {
      EXPECT_TRUE(fake.app->create_window(
          {.label = label, .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
    }
    EXPECT_TRUE(install_menu(*fake.app, "/bundle/docs/terminology.md"));
  }
  // Sends one command as if the page in window label had invoked it. Console is the default
  // window, so most tests act as the console page.
  webshell::Result<json> call(const std::string& command,
                              json arguments = json::object(),
                              const std::string& label = "console") {
    return fake.app->invoke(
        {.command = command, .arguments = std::move(arguments), .window_label = label});
  }
  // Runs a command that is expected to create a resource and returns its id. On failure it records
  // a test failure with the error message and returns 0, so later calls in the test receive an id
  // that matches no resource.
  std::uint64_t make(const std::string& command,
                     json arguments = json::object(),
                     const std::string& label = "console") {
    auto rid = call(command, std::move(arguments), label);
    EXPECT_TRUE(rid) << command << ": " << rid.error().message;
    return rid ? rid->get<std::uint64_t>() : 0;
  }
  // The reverse of make: the command is expected to fail, and the error message is returned. If
  // the command succeeds, a failure is recorded and the empty string is returned, so a comparison
  // with any expected sentence then fails too.
  std::string error(const std::string& command,
                    json arguments = json::object(),
                    const std::string& label = "console") {
    auto result = call(command, std::move(arguments), label);
    EXPECT_FALSE(result) << command << " answered " << (result ? result->dump() : "");
    return result ? "" : result.error().message;
  }
  // The events a window's page received, as the scripts that delivered them.
  std::vector<json> events(const std::string& label) {
    std::vector<json> found;
    const std::string marker = "detail: ";
    // Each event reaches the page as a script whose text after "detail: " is a JSON string literal
    // that holds the event's JSON, followed by closing characters that end in '}'.
    for (const auto& script : fake.backend->find(label)->scripts) {
      if (auto at = script.find(marker); at != std::string::npos) {
        std::string detail = script.substr(at + marker.size());
        // This cuts at the last '}', which drops the script's closing text and leaves only the
        // quoted literal. The literal is parsed twice: once to get the string, then again to get
        // the event object inside it.
        detail.resize(detail.rfind('}'));
        found.push_back(json::parse(json::parse(detail).get<std::string>()));
      }
    }
    return found;
  }
  // Declared before fake, so the variable is cleared before the FakeApp is built and restored only
  // after it is destroyed.
  EnvGuard no_test_root{"KORVANE_NATIVE_TEST_ROOT", std::nullopt};
  FakeApp fake;
};

// Collects each entry's text in order; a separator shows up as the empty string.
std::vector<std::string> texts(const std::vector<PageMenuNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) {
    out.push_back(node.text);
  }
  return out;
}

// Each pair holds two spellings that must parse to equal accelerators. This covers a shifted
// symbol against Shift plus its base key, Plus and a second + as the plus key, letter case, the
// order of modifiers, and CmdOrCtrl reading the same as Ctrl where this test runs.
TEST(Accelerator, SpellingsOfTheSameKeysAreEqual) {
  const std::pair<const char*, const char*> same[] = {
      {"CmdOrCtrl+Shift+/", "Ctrl+?"},   {"CmdOrCtrl+Plus", "Ctrl+Shift+="},
      {"CmdOrCtrl+k", "Ctrl+K"},         {"Alt+Shift+K", "Shift+Alt+k"},
      {"CmdOrCtrl++", "CmdOrCtrl+Plus"},
  };
  for (const auto& [left, right] : same) {
    auto a = webshell::parse_accelerator(left);
    auto b = webshell::parse_accelerator(right);
    ASSERT_TRUE(a && b) << left << " / " << right;
    EXPECT_EQ(*a, *b) << left << " / " << right;
  }
  // Shift is part of the key, not ignored: adding it gives a different accelerator.
  EXPECT_NE(*webshell::parse_accelerator("CmdOrCtrl+Shift+K"),
            *webshell::parse_accelerator("CmdOrCtrl+K"));
}

TEST(Accelerator, UnreadableTextIsQuoted) {
  // The list covers empty text, a key before its modifier, a trailing +, an unknown modifier, a
  // repeated modifier, a key two letters long, function keys outside F1 to F24, a space, a
  // non-ASCII letter, and a stray + before the key.
  for (const char* text : {"", "K+Ctrl", "Ctrl+", "Hyper+K", "Ctrl+Ctrl+K", "Ctrl+KK", "Ctrl+F25",
                           "Ctrl+F0", "Ctrl+ ", "Ctrl+\u00e9", "Ctrl++K"}) {
    auto parsed = webshell::parse_accelerator(text);
    ASSERT_FALSE(parsed) << text;
    // Every refusal quotes the text exactly as given, even when that text is empty.
    EXPECT_EQ(parsed.error().message,
              fmt::format("the accelerator {} cannot be read: write modifiers (CmdOrCtrl, Ctrl, "
                          "Alt, Shift) and one key joined by +, as in CmdOrCtrl+Shift+K",
                          text));
  }
}

TEST(PageMenus, AcceleratorsOfTheShellAreRefusedByName) {
  Pages pages;
  // The owners are the shell menu's item names. Several spellings can hit the same owner: =,
  // Shift+= and NumpadAdd are all Zoom In. Ctrl+5 collides with CmdOrCtrl+5.
  const std::pair<const char*, const char*> taken[] = {
      {"CmdOrCtrl+1", "Ingest"},
      {"Ctrl+5", "Library"},
      {"CmdOrCtrl+=", "Zoom In"},
      {"CmdOrCtrl+Shift+=", "Zoom In"},
      {"CmdOrCtrl+NumpadAdd", "Zoom In"},
      {"CmdOrCtrl+-", "Zoom Out"},
      {"CmdOrCtrl+Numpad0", "Actual Size"},
      {"CmdOrCtrl+?", "Korvane Help"},
      {"CmdOrCtrl+,", "Settings\u2026"},
      {"CmdOrCtrl+Q", "Quit"},
      {"CmdOrCtrl+O", "Add Footage\u2026"},
  };
  for (const auto& [accelerator, owner] : taken) {
    EXPECT_EQ(pages.error("menu.item", {{"text", "Mine"}, {"accelerator", accelerator}}),
              fmt::format("the accelerator {} is already the shell's key for {}; choose another",
                          accelerator, owner));
  }
  // Only an exact match counts as taken. CmdOrCtrl+6 is free next to 1 and 5, Alt+1 is free next
  // to CmdOrCtrl+1, and Ctrl+Alt+Q is free next to Ctrl+Q. F5 passes with no modifier at all.
  for (const char* free : {"CmdOrCtrl+Shift+K", "CmdOrCtrl+6", "Alt+1", "F5", "Ctrl+Alt+Q"}) {
    EXPECT_TRUE(pages.call("menu.item", {{"text", "Mine"}, {"accelerator", free}})) << free;
  }
  // Shift is not enough on its own: a letter key also needs CmdOrCtrl, Ctrl or Alt.
  EXPECT_EQ(pages.error("menu.item", {{"text", "Mine"}, {"accelerator", "Shift+K"}}),
            "the accelerator Shift+K needs CmdOrCtrl, Ctrl or Alt: without one it would take the "
            "key from every text field");
  // Changing an item's keys later is held to the same rule.
  auto item = pages.make("menu.item", {{"text", "Mine"}});
  // Ctrl+W is refused here even though it does not appear in the list above; its owner, Close
  // Window, comes from the same installed shell menu.
  EXPECT_EQ(pages.error("menu.set-accelerator", {{"rid", item}, {"accelerator", "Ctrl+W"}}),
            "the accelerator Ctrl+W is already the shell's key for Close Window; choose another");
}

TEST(PageMenus, AWindowMenuShowsChangesAtOnceAndTheShellMenuReturnsOnClose) {
  Pages pages;
  auto menu = pages.make("menu.new");
  auto file = pages.make("menu.submenu", {{"text", "Clip"}});
  auto open = pages.make("menu.item", {{"text", "Open"}, {"id", "open"}});
  // A separator is a predefined entry and appears with empty text in the shown menu.
  auto sep = pages.make("menu.predefined", {{"item", "separator"}});
  auto copy = pages.make("menu.predefined", {{"item", "copy"}});
  // A single append can take a list of ids, and they are added in list order.
  ASSERT_TRUE(pages.call("menu.append", {{"rid", file}, {"item", {open, sep, copy}}}));
  ASSERT_TRUE(pages.call("menu.append", {{"rid", menu}, {"item", file}}));
  ASSERT_TRUE(pages.call("menu.set-as-window-menu", {{"rid", menu}}));

  // window_page_menus holds what the fake backend was last told to show for each window. The
  // menu's single top entry is the Clip submenu.
  const PageMenu& shown = pages.fake.backend->window_page_menus.at("console");
  ASSERT_EQ(shown.entries.size(), 1u);
  EXPECT_EQ(texts(shown.entries[0].children), (std::vector<std::string>{"Open", "", "Copy"}));

  // These edits come after set-as-window-menu and still reach the backend's copy without the menu
  // being set again.
  ASSERT_TRUE(pages.call("menu.set-text", {{"rid", open}, {"text", "Open Clip"}}));
  ASSERT_TRUE(pages.call("menu.set-enabled", {{"rid", copy}, {"enabled", false}}));
  const PageMenu& changed = pages.fake.backend->window_page_menus.at("console");
  EXPECT_EQ(changed.entries[0].children[0].text, "Open Clip");
  EXPECT_FALSE(changed.entries[0].children[2].enabled);
  EXPECT_EQ(*pages.call("menu.text", {{"rid", open}}), "Open Clip");
  EXPECT_EQ(pages.call("menu.items", {{"rid", file}})->size(), 3u);

  // Closing the menu takes it off the window; the assertion shows the shell's menu is no longer
  // replaced for console.
  ASSERT_TRUE(pages.call("resources.close", {{"rid", menu}}));
  EXPECT_FALSE(pages.fake.backend->window_page_menus.contains("console"));
  // The closed menu's entries are still the page's, free for another menu.
  auto other = pages.make("menu.new");
  // Closing a menu frees its entries: file was in the closed menu and can be appended elsewhere
  // without the "already in menu" refusal.
  EXPECT_TRUE(pages.call("menu.append", {{"rid", other}, {"item", file}}));
}

TEST(PageMenus, ChoicesReachOnlyTheCreatingPageAndCheckItemsToggle) {
  Pages pages;
  // Both windows listen, so an event that reached settings would be visible in the assertions
  // below.
  for (const char* label : {"console", "settings"}) {
    ASSERT_TRUE(pages.call("event.listen", {{"event", "menu-item"}}, label));
  }
  auto menu = pages.make("menu.new");
  auto mark = pages.make("menu.check-item", {{"text", "Mark"}, {"id", "mark"}});
  auto plain = pages.make("menu.item", {{"text", "Plain"}});
  ASSERT_TRUE(pages.call("menu.append", {{"rid", menu}, {"item", {mark, plain}}}));
  // x is a whole number and y is fractional. The popup keeps 20.5 as given, and the third element
  // of the recorded popup is its position.
  ASSERT_TRUE(pages.call("menu.popup", {{"rid", menu}, {"x", 10}, {"y", 20.5}}));
  ASSERT_EQ(pages.fake.backend->popups.size(), 1u);
  EXPECT_EQ(std::get<2>(pages.fake.backend->popups[0])->y, 20.5);

  // This simulates the toolkit reporting a choice by resource id. Two choices of the check item,
  // then one of the plain item, give three events.
  pages.fake.backend->host()->backend_page_menu_activated(mark);
  pages.fake.backend->host()->backend_page_menu_activated(mark);
  pages.fake.backend->host()->backend_page_menu_activated(plain);
  auto events = pages.events("console");
  ASSERT_EQ(events.size(), 3u);
  // The first activation turns the check item on, so its payload carries checked true; the second
  // activation turns it back off.
  EXPECT_EQ(events[0], json({{"event", "menu-item"},
                             {"payload", {{"id", "mark"}, {"rid", mark}, {"checked", true}}}}));
  EXPECT_EQ(events[1]["payload"]["checked"], false);
  // An item given no id is reported by its resource id.
  EXPECT_EQ(events[2]["payload"], json({{"id", plain}, {"rid", plain}}));
  // Settings listened for the same event but did not make the menu, so it receives nothing.
  EXPECT_TRUE(pages.events("settings").empty());
  // The open context menu followed each toggle.
  EXPECT_FALSE(pages.fake.backend->page_menu_updates.back().entries[0].checked);
}

TEST(PageMenus, BadInputGetsOneSentence) {
  Pages pages;
  auto menu = pages.make("menu.new");
  auto sub = pages.make("menu.submenu", {{"text", "Sub"}});
  auto inner = pages.make("menu.submenu", {{"text", "Inner"}});
  auto item = pages.make("menu.item", {{"text", "Item"}});
  // A menu made by the settings page. Console must not see it: every use of this id from console
  // below is treated as if the id did not exist.
  auto theirs = pages.make("menu.new", json::object(), "settings");
  // Before the cases run, menu holds [sub, item] and sub holds [inner].
  ASSERT_TRUE(pages.call("menu.append", {{"rid", menu}, {"item", {sub, item}}}));
  ASSERT_TRUE(pages.call("menu.append", {{"rid", sub}, {"item", inner}}));

  struct Case {
    const char* command;
    json arguments;
    std::string error;
  };
  // Every case must fail, and each error must be exactly the single sentence shown.
  const Case cases[] = {
      {"menu.append",
       {{"rid", 999}, {"item", item}},
       "there is no menu or tray icon 999 in this window"},
      {"menu.items",
       {{"rid", theirs}},
       fmt::format("there is no menu or tray icon {} in this window", theirs)},
      {"menu.append",
       {{"rid", menu}, {"item", item}},
       fmt::format("menu entry {} is already in menu {}; remove it there first", item, menu)},
      {"menu.append",
       {{"rid", inner}, {"item", sub}},
       fmt::format("menu entry {} is already in menu {}; remove it there first", sub, menu)},
      {"menu.append",
       {{"rid", menu}, {"item", menu}},
       fmt::format("resource {} is a menu; only items and submenus go into a menu", menu)},
      {"menu.append",
       {{"rid", item}, {"item", sub}},
       fmt::format("resource {} is a menu item, not a menu", item)},
      {"menu.append",
       {{"rid", menu}, {"item", "two"}},
       "argument item of command menu.append must be a resource id or a list of them"},
      {"menu.insert",
       {{"rid", menu}, {"item", theirs}, {"position", 0}},
       fmt::format("there is no menu or tray icon {} in this window", theirs)},
      {"menu.insert",
       {{"rid", sub}, {"item", 12345}, {"position", 5}},
       fmt::format("position 5 is outside menu {}, which holds 1 entries", sub)},
      {"menu.remove-at",
       {{"rid", menu}, {"position", 2}},
       fmt::format("position 2 is outside menu {}, which holds 2 entries", menu)},
      {"menu.remove",
       {{"rid", sub}, {"item", item}},
       fmt::format("menu entry {} is not in menu {}", item, sub)},
      {"menu.remove-at",
       {{"rid", menu}, {"position", -1}},
       "argument position of command menu.remove-at must be a position (a whole number from 0)"},
      {"menu.set-checked",
       {{"rid", item}, {"checked", true}},
       fmt::format("menu entry {} is a menu item and has no checked state", item)},
      {"menu.set-text",
       {{"rid", 0}, {"text", "x"}},
       "argument rid of command menu.set-text must be a resource id (a whole number from 1)"},
      {"menu.predefined",
       {{"item", "services"}},
       "the predefined menu item services is not available on this platform"},
      {"menu.predefined",
       {{"item", "paste-special"}},
       "there is no predefined menu item paste-special; use separator, copy, cut, paste, "
       "select-all, undo, redo, minimize, maximize, fullscreen, close-window, quit or about"},
      {"menu.icon-item", {{"text", "Pic"}, {"icon", 77}}, "there is no image 77 in this window"},
      {"menu.icon-item",
       {{"text", "Pic"}, {"icon", true}},
       "argument icon of command menu.icon-item must be an image id or a theme icon name"},
      {"menu.popup",
       {{"rid", menu}, {"x", 3}},
       "command menu.popup needs both x and y, or neither"},
      {"menu.popup",
       {{"rid", menu}, {"label", "settings"}},
       "a page can only use menus in its own window, not in window settings"},
      {"menu.set-as-window-menu",
       {{"rid", menu}, {"label", "help"}},
       "a page can only use menus in its own window, not in window help"},
      {"tray.set-title",
       {{"rid", menu}, {"title", "x"}},
       fmt::format("resource {} is a menu, not a tray icon", menu)},
      {"resources.close",
       {{"rid", theirs}},
       fmt::format("window console holds no open resource {}", theirs)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages.error(c.command, c.arguments), c.error) << c.command << " " << c.arguments;
  }
  // The innermost submenu cannot take its own ancestor back in.
  ASSERT_TRUE(pages.call("menu.remove", {{"rid", menu}, {"item", sub}}));
  EXPECT_EQ(pages.error("menu.append", {{"rid", inner}, {"item", sub}}),
            fmt::format("submenu {} cannot go into itself or into one of its own submenus", sub));
  // Nothing of the refused calls changed the menus.
  EXPECT_EQ(pages.call("menu.items", {{"rid", menu}})->size(), 1u);
  EXPECT_EQ(pages.call("menu.items", {{"rid", theirs}}, "settings")->size(), 0u);
}

TEST(PageMenus, AWindowHoldsAtMostTenThousandEntries) {
  Pages pages;
  // Each menu.item counts toward the console window's limit whether or not it is in a menu; 10000
  // is allowed, and the 10001st is refused.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(pages.call("menu.item", {{"text", "x"}})) << i;
  }
  EXPECT_EQ(pages.error("menu.item", {{"text", "x"}}),
            "a window may hold at most 10000 menu entries and tray icons; close some first");
  // Another window is not affected, and closing makes room again.
  EXPECT_TRUE(pages.call("menu.new", json::object(), "settings"));
  // Resource 1 is one of console's 10000 items. Closing it brings the count to 9999 and lets the
  // next creation through.
  ASSERT_TRUE(pages.call("resources.close", {{"rid", 1}}));
  EXPECT_TRUE(pages.call("menu.new"));
}

TEST(PageMenus, TrayIconsHaveABudgetPerWindowAndForTheShell) {
  Pages pages;
  std::vector<std::string> labels;
  // Four extra windows make six in all, so the 64-icon shell limit can be reached without any one
  // window passing 16.
  for (int w = 0; w < 4; ++w) {
    labels.push_back(fmt::format("tool-{}", w));
    ASSERT_TRUE(pages.fake.app->create_window(
        {.label = labels.back(), .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
  }
  for (int i = 0; i < 16; ++i) {
    pages.make("tray.new");
  }
  // The per-window refusal also creates no tray in the backend, so exactly the first 16 are shown.
  EXPECT_EQ(pages.error("tray.new"), "a window may show at most 16 tray icons; remove one first");
  EXPECT_EQ(pages.fake.backend->trays.size(), 16u);
  // Console's 16 plus 16 each for tool-0 to tool-2 make 64. The first tray asked for by tool-3,
  // which holds none yet, hits the shell limit.
  for (const auto& label : std::span(labels).first(3)) {
    for (int i = 0; i < 16; ++i) {
      pages.make("tray.new", json::object(), label);
    }
  }
  EXPECT_EQ(pages.error("tray.new", json::object(), labels[3]),
            "the shell may show at most 64 tray icons across its windows; remove one first");
  // Removing one makes room again, for any window.
  ASSERT_TRUE(pages.call("resources.close", {{"rid", pages.fake.backend->trays.begin()->first}}));
  EXPECT_TRUE(pages.call("tray.new", json::object(), labels[3]));
}

TEST(PageMenus, IconsAreScaledOnceAndSharedNotCopied) {
  Pages pages;
  // 200 x 100 pixels of 0x7f: 80000 bytes, base64 "f39/" for each three and "f38=" for the
  // last two.
  std::string rgba;
  // 26666 rounds of three bytes make 79998 bytes, and the final group adds the last two, for 80000
  // in total.
  for (int i = 0; i < 80000 / 3; ++i) {
    rgba += "f39/";
  }
  rgba += "f38=";
  auto image = pages.make("image.new", {{"rgba", rgba}, {"width", 200}, {"height", 100}});
  auto menu = pages.make("menu.new");
  auto item = pages.make("menu.icon-item", {{"text", "Pic"}, {"icon", image}});
  ASSERT_TRUE(pages.call("menu.append", {{"rid", menu}, {"item", item}}));
  auto tray = pages.make("tray.new", {{"icon", image}, {"menu", menu}});
  const auto& shown = pages.fake.backend->trays.at(tray);
  ASSERT_TRUE(shown.icon);
  // The 200 by 100 image is scaled to 64 by 32, keeping its 2:1 shape.
  EXPECT_EQ(shown.icon->width, 64u);
  EXPECT_EQ(shown.icon->height, 32u);
  ASSERT_TRUE(shown.menu);
  // The menu entry's icon and the tray's icon are the same object, so one image used twice is
  // scaled once.
  EXPECT_EQ(shown.menu->entries.at(0).icon.get(), shown.icon.get());
}

TEST(PageMenus, MenusNestAtMostSixteenDeep) {
  Pages pages;
  // Top down: each new submenu goes into the deepest one.
  auto menu = pages.make("menu.new");
  // menu.new is a top menu and not a level: the 16 appended submenus make 16 levels, and a 17th is
  // refused.
  auto deepest = menu;
  for (int level = 1; level <= 16; ++level) {
    auto sub = pages.make("menu.submenu", {{"text", fmt::format("Level {}", level)}});
    ASSERT_TRUE(pages.call("menu.append", {{"rid", deepest}, {"item", sub}})) << level;
    deepest = sub;
  }
  auto one_more = pages.make("menu.submenu", {{"text", "Level 17"}});
  EXPECT_EQ(pages.error("menu.append", {{"rid", deepest}, {"item", one_more}}),
            "menus may nest at most 16 submenus deep, and this would make 17; use fewer levels");
  // An item is no level of its own.
  EXPECT_TRUE(pages.call(
      "menu.append", {{"rid", deepest}, {"item", pages.make("menu.item", {{"text", "Leaf"}})}}));
  // Bottom up: a chain built apart counts whole where it goes.
  auto chain = pages.make("menu.submenu", {{"text", "Chain"}});
  // chain plus 15 outer submenus make a detached chain 16 submenus deep, with top as its
  // outermost.
  auto top = chain;
  for (int level = 2; level <= 16; ++level) {
    auto outer = pages.make("menu.submenu", {{"text", "Outer"}});
    ASSERT_TRUE(pages.call("menu.append", {{"rid", outer}, {"item", top}})) << level;
    top = outer;
  }
  auto holder = pages.make("menu.submenu", {{"text", "Holder"}});
  // The depth check counts the whole chain being moved: holder would be one more level above 16.
  EXPECT_EQ(pages.error("menu.append", {{"rid", holder}, {"item", top}}),
            "menus may nest at most 16 submenus deep, and this would make 17; use fewer levels");
  // Under a top menu the same chain is 16 deep and is accepted.
  EXPECT_TRUE(pages.call("menu.append", {{"rid", pages.make("menu.new")}, {"item", top}}));
}

TEST(PageMenus, TheShellHoldsAtMostTwentyThousandEntries) {
  Pages pages;
  ASSERT_TRUE(pages.fake.app->create_window(
      {.label = "help", .url = webshell::WindowUrl::external("http://127.0.0.1:4100/")}));
  // 10000 items in each of two windows reach the 20000 shell total while neither window passes its
  // own limit.
  for (const char* label : {"console", "settings"}) {
    for (int i = 0; i < 10000; ++i) {
      ASSERT_TRUE(pages.call("menu.item", {{"text", "x"}}, label)) << i;
    }
  }
  EXPECT_EQ(pages.error("menu.item", {{"text", "x"}}, "help"),
            "the shell may hold at most 20000 menu entries and tray icons across its windows; "
            "close some first");
  // Closing a window frees all of its entries, so help can then create an item.
  pages.fake.backend->close_by_user("settings");
  EXPECT_TRUE(pages.call("menu.item", {{"text", "x"}}, "help"));
}

TEST(PageMenus, TheDefaultMenuHoldsThePlatformsItems) {
  Pages pages;
  auto menu = pages.make("menu.default");
  // The default menu has three top submenus. The first is titled Korvane and the second holds the
  // edit items.
  auto submenus = *pages.call("menu.items", {{"rid", menu}});
  ASSERT_EQ(submenus.size(), 3u);
  EXPECT_EQ(submenus[0]["text"], "Korvane");
  auto edit = *pages.call("menu.items", {{"rid", submenus[1]["rid"]}});
  std::vector<std::string> items;
  // Each predefined entry reports its kind under "item", and a separator is listed as one of them.
  for (const auto& entry : edit) {
    items.push_back(entry["item"]);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"undo", "redo", "separator", "cut", "copy", "paste",
                                             "select-all"}));
}

TEST(PageMenus, AnApplicationMenuLastsAsLongAsItsWindow) {
  Pages pages;
  auto menu = pages.make("menu.new");
  // The tray uses the menu that then becomes the application menu. Both are tied to the console
  // window.
  auto tray = pages.make("tray.new", {{"id", "ingest"}, {"menu", menu}, {"tooltip", "Idle"}});
  ASSERT_TRUE(pages.call("menu.set-as-app-menu", {{"rid", menu}}));
  ASSERT_TRUE(pages.fake.backend->application_page_menu);
  ASSERT_TRUE(pages.fake.backend->trays.at(tray).menu);

  // Closing console takes down both the application menu and the tray icon that used it.
  pages.fake.backend->close_by_user("console");
  EXPECT_FALSE(pages.fake.backend->application_page_menu);
  EXPECT_TRUE(pages.fake.backend->trays.empty());
}

// A reload, a navigation or the reload after a crash: the page that made them is gone.
TEST(PageMenus, WhatAPageMadeGoesWithItsLoadAndItsEventsNeverReachTheNextPage) {
  Pages pages;
  // Reports that the console window committed a new page load, the point at which everything the
  // previous page made is dropped.
  auto commit = [&] {
    pages.fake.backend->host()->backend_window_event("console",
                                                     {webshell::WindowEvent::Kind::kPageCommitted});
  };
  // A console that makes a tray icon at every load shows one, however often it is loaded.
  for (int load = 0; load < 5; ++load) {
    // Reusing the id ingest on each load works only because the commit removed the last load's
    // tray. Otherwise the duplicate id would be refused, as the tray test below shows.
    ASSERT_TRUE(pages.call("tray.new", {{"id", "ingest"}, {"tooltip", "Idle"}}));
    ASSERT_EQ(pages.fake.backend->trays.size(), 1u) << "load " << load;
    commit();
  }
  EXPECT_TRUE(pages.fake.backend->trays.empty());

  auto menu = pages.make("menu.new");
  auto item = pages.make("menu.item", {{"text", "Export"}, {"id", "export"}});
  ASSERT_TRUE(pages.call("menu.append", {{"rid", menu}, {"item", item}}));
  ASSERT_TRUE(pages.call("menu.set-as-window-menu", {{"rid", menu}}));
  // One menu is window menu, application menu and open popup at once. The commit below must undo
  // all three.
  ASSERT_TRUE(pages.call("menu.set-as-app-menu", {{"rid", menu}}));
  ASSERT_TRUE(pages.call("menu.popup", {{"rid", menu}}));
  auto tray = pages.make("tray.new", {{"id", "ingest"}, {"menu", menu}});
  auto image = pages.make("image.new", {{"rgba", "AQIDBA=="}, {"width", 1}, {"height", 1}});
  // A tray belonging to the settings window, which the console commit must leave alone.
  auto settings_tray = pages.make("tray.new", {{"id", "settings"}}, "settings");
  commit();

  EXPECT_FALSE(pages.fake.backend->window_page_menus.contains("console"));
  EXPECT_FALSE(pages.fake.backend->application_page_menu);
  EXPECT_EQ(pages.fake.backend->trays.size(), 1u);
  EXPECT_TRUE(pages.fake.backend->trays.contains(settings_tray));
  // None of the old page's ids can be closed any more, whether menu, item, tray or image.
  for (auto rid : {menu, item, tray, image}) {
    EXPECT_FALSE(pages.call("resources.close", {{"rid", rid}})) << rid;
  }
  // The new page listens for menu choices; a choice in the old page's menu, still on its way
  // from the toolkit, reaches nobody.
  ASSERT_TRUE(pages.call("event.listen", {{"event", "menu-item"}}));
  ASSERT_TRUE(pages.call("event.listen", {{"event", "tray-click"}}));
  // These simulate a choice and a click that arrive after the commit, naming resources of the old
  // page. Neither is delivered, even though the new page listens for both kinds.
  pages.fake.backend->host()->backend_page_menu_activated(item);
  pages.fake.backend->host()->backend_tray_event(tray, {webshell::TrayEvent::Kind::kClick});
  EXPECT_TRUE(pages.events("console").empty());
}

TEST(PageMenus, TrayIconsAreTheWindowsOwnAndReportClicks) {
  Pages pages;
  ASSERT_TRUE(pages.call("event.listen", {{"event", "tray-click"}}));
  // A string icon is taken as a theme icon name and passed through to the backend unchanged.
  auto tray = pages.make("tray.new", {{"id", "ingest"}, {"title", "Ingest"}, {"icon", "folder"}});
  EXPECT_EQ(pages.fake.backend->trays.at(tray).icon_name, "folder");
  // Tray ids are unique per window: a second ingest in console is refused, and lookup from
  // settings finds nothing and answers null.
  EXPECT_EQ(pages.error("tray.new", {{"id", "ingest"}}),
            "this window already has a tray icon with the id ingest");
  EXPECT_EQ(*pages.call("tray.get-by-id", {{"id", "ingest"}}), tray);
  EXPECT_EQ(*pages.call("tray.get-by-id", {{"id", "ingest"}}, "settings"), json());
  // Another window cannot reach the tray by id either; it gets the same "no such menu or tray
  // icon" sentence.
  EXPECT_EQ(pages.error("tray.set-tooltip", {{"rid", tray}, {"tooltip", "x"}}, "settings"),
            fmt::format("there is no menu or tray icon {} in this window", tray));
  ASSERT_TRUE(pages.call("tray.set-tooltip", {{"rid", tray}, {"tooltip", "3 clips left"}}));
  EXPECT_EQ(pages.fake.backend->trays.at(tray).tooltip, "3 clips left");
  EXPECT_EQ(*pages.call("tray.is-hosted", {{"rid", tray}}), true);

  // A click with a button and a position. The payload carries both, together with the tray's id
  // and rid.
  pages.fake.backend->host()->backend_tray_event(
      tray, {webshell::TrayEvent::Kind::kClick, "left", {5, 6}});
  auto events = pages.events("console");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"], json({{"id", "ingest"},
                                        {"rid", tray},
                                        {"button", "left"},
                                        {"position", {{"x", 5}, {"y", 6}}}}));

  // remove-by-id answers whether a tray was removed, so the second call gives false.
  EXPECT_EQ(*pages.call("tray.remove-by-id", {{"id", "ingest"}}), true);
  EXPECT_TRUE(pages.fake.backend->trays.empty());
  EXPECT_EQ(*pages.call("tray.remove-by-id", {{"id", "ingest"}}), false);
}

TEST(PageMenus, WithoutASessionBusATrayIconIsRefusedAndNothingStays) {
  Pages pages;
  // Setting no_tray makes the fake backend refuse trays; the refusal reaches the page as exactly
  // that text.
  pages.fake.backend->no_tray =
      "tray icons need the desktop's session bus, which cannot be reached: no address";
  EXPECT_EQ(pages.error("tray.new", {{"id", "ingest"}}),
            "tray icons need the desktop's session bus, which cannot be reached: no address");
  // The refused tray left nothing registered under its id.
  EXPECT_EQ(*pages.call("tray.get-by-id", {{"id", "ingest"}}), json());
}

}  // namespace
}  // namespace korvane
