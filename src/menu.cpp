/*
 * Describes the menu bar as constexpr tables of submenus and entries, and turns them into the
 * toolkit's menu on each call to application_menu. Every chosen item arrives as its id at
 * handle_menu_command. While the console service is down, items that need its pages report and
 * stop. Otherwise the Settings and Help items open utility windows, the zoom items go to the zoom
 * module, and navigation items drive the console page with short scripts. install_menu gives the
 * handler a context with the terminology file and, in test runs only, the zoom receipt path.
 */
#include "menu.h"

#include <cstdio>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "console_window.h"
#include "data_root.h"
#include "receipts.h"
#include "report.h"
#include "service_watch.h"
#include "shell_config.h"
#include "utility_windows.h"
#include "webshell/process.h"
#include "zoom.h"

namespace korvane {

namespace {

using webshell::StandardItem;

// Each message has two placeholders: the product name, then the reason for the failure.
constexpr std::string_view kSettingsFailed = "{} Settings failed to open: {}\n";
constexpr std::string_view kHelpFailed = "{} Help failed to open: {}\n";
constexpr std::string_view kZoomFailed = "{} native zoom failed: {}\n";
constexpr std::string_view kViewFailed = "{} view switch failed: {}\n";
// The one reason given for every item in kNeedTheService while no service port is known.
constexpr std::string_view kServiceDown = "the console service is not running";

// The view word fills "{}". The optional chain makes a page without that button do nothing instead
// of throwing.
constexpr std::string_view kNavigationScript =
    "document.querySelector('nav button[data-v=\"{}\"]')?.click();";
// Runs after the view switch has had time to show the ingest view.
constexpr std::string_view kChooserScript =
    "setTimeout(() => {const choose = document.getElementById('i-choose');if (choose && "
    "getComputedStyle(choose).display !== 'none') choose.click();else "
    "document.getElementById('i-dir')?.focus();}, 60);";
constexpr std::string_view kReloadScript = "location.reload();";

// One menu row. Text rows use id, label, accelerator, extras and mnemonic. Standard rows use only
// standard. Separators use no field.
struct EntrySpec {
  enum class Kind { kText, kSeparator, kStandard };
  Kind kind;
  std::string_view id;
  std::string_view label;  // "{}" stands for the product name
  std::string_view accelerator;
  // Read only for kStandard rows, so the default here never reaches a text row or a separator.
  StandardItem standard = StandardItem::kAbout;
  std::span<const std::string_view> extra_accelerators = {};
  std::string_view mnemonic = {};  // the label's character typed with Alt
};

struct SubmenuSpec {
  std::string_view label;  // "{}" stands for the product name
  std::string_view mnemonic;
  std::span<const EntrySpec> entries;
};

// Fills standard with a placeholder that make_item never reads for text rows.
constexpr EntrySpec text(std::string_view id,
                         std::string_view label,
                         std::string_view mnemonic,
                         std::string_view accelerator = {},
                         std::span<const std::string_view> extra = {}) {
  return {EntrySpec::Kind::kText, id, label, accelerator, StandardItem::kAbout, extra, mnemonic};
}
constexpr EntrySpec separator() {
  return {EntrySpec::Kind::kSeparator, {}, {}, {}};
}
constexpr EntrySpec standard(StandardItem item) {
  return {EntrySpec::Kind::kStandard, {}, {}, {}, item};
}

// Browsers also zoom with Ctrl++ and the keypad; operators expect the same keys here.
constexpr std::string_view kZoomInExtra[] = {"CmdOrCtrl+Plus", "CmdOrCtrl+NumpadAdd"};
constexpr std::string_view kZoomOutExtra[] = {"CmdOrCtrl+NumpadSubtract"};
constexpr std::string_view kActualSizeExtra[] = {"CmdOrCtrl+Numpad0"};

// The About entry is turned into an item carrying the product name and version, not a plain
// standard item.
constexpr EntrySpec kAppEntries[] = {
    standard(StandardItem::kAbout),
    separator(),
    text("settings", "Settings\u2026", "S", "CmdOrCtrl+,"),
    separator(),
    standard(StandardItem::kHide),
    standard(StandardItem::kHideOthers),
    standard(StandardItem::kShowAll),
    separator(),
    standard(StandardItem::kQuit),
};
// "nav-ingest-new" and "export-clipmap" also appear in kNavigations, so they act by switching the
// console's view.
constexpr EntrySpec kFileEntries[] = {
    text("nav-ingest-new", "Add Footage\u2026", "A", "CmdOrCtrl+O"),
    separator(),
    text("export-clipmap", "Export Clip Map\u2026", "E"),
    separator(),
    standard(StandardItem::kCloseWindow),
};
constexpr EntrySpec kEditEntries[] = {
    standard(StandardItem::kUndo),
    standard(StandardItem::kRedo),
    separator(),
    standard(StandardItem::kCut),
    standard(StandardItem::kCopy),
    standard(StandardItem::kPaste),
    standard(StandardItem::kSelectAll),
};
// The three zoom ids must match the names that handle_menu_command passes to apply_zoom_command.
constexpr EntrySpec kViewEntries[] = {
    text("nav-ingest", "Ingest", "I", "CmdOrCtrl+1"),
    text("nav-review", "Review", "R", "CmdOrCtrl+2"),
    text("nav-publish", "Deliver", "D", "CmdOrCtrl+3"),
    text("nav-handoff", "Handoff", "H", "CmdOrCtrl+4"),
    text("nav-library", "Library", "L", "CmdOrCtrl+5"),
    separator(),
    text("zoom-in", "Zoom In", "Z", "CmdOrCtrl+=", kZoomInExtra),
    text("zoom-out", "Zoom Out", "O", "CmdOrCtrl+-", kZoomOutExtra),
    text("actual-size", "Actual Size", "A", "CmdOrCtrl+0", kActualSizeExtra),
};
constexpr EntrySpec kWindowEntries[] = {
    standard(StandardItem::kMinimize),
    standard(StandardItem::kMaximize),
};
constexpr EntrySpec kHelpEntries[] = {
    text("help-guide", "{} Help", "H", "CmdOrCtrl+Shift+/"),
    text("help-terms", "Operator Terms", "O"),
    separator(),
    text("refresh-ui", "Refresh {}", "R"),
};

// The first label, "{}", becomes the product name through with_product.
constexpr SubmenuSpec kMenuBar[] = {
    {"{}", "K", kAppEntries},    {"File", "F", kFileEntries},     {"Edit", "E", kEditEntries},
    {"View", "V", kViewEntries}, {"Window", "W", kWindowEntries}, {"Help", "H", kHelpEntries},
};

// The console view each navigation item leads to; "Deliver" is the view "publish".
struct Navigation {
  std::string_view id;
  std::string_view view;
  bool chooser;
};
// Two rows lead to "ingest": only "nav-ingest-new" sets chooser. "export-clipmap" only opens the
// handoff view.
constexpr Navigation kNavigations[] = {
    {"nav-ingest", "ingest", false},      {"nav-review", "review", false},
    {"nav-publish", "publish", false},    {"nav-handoff", "handoff", false},
    {"nav-library", "library", false},    {"nav-ingest-new", "ingest", true},
    {"export-clipmap", "handoff", false},
};

// Labels without "{}" come back unchanged. A literal brace in a label would have to be doubled for
// fmt to accept it.
std::string with_product(std::string_view text) {
  return fmt::format(fmt::runtime(text), config::kProductName);
}

webshell::MenuItem make_item(const EntrySpec& entry) {
  switch (entry.kind) {
    case EntrySpec::Kind::kSeparator:
      return webshell::MenuItem::separator();
    case EntrySpec::Kind::kStandard:
      // About is the only standard item that takes arguments, so it is built separately.
      if (entry.standard == StandardItem::kAbout) {
        return webshell::MenuItem::about(std::string(config::kProductName),
                                         std::string(config::kVersion));
      }
      return webshell::MenuItem::standard_item(entry.standard);
    case EntrySpec::Kind::kText:
      break;
  }
  // An empty accelerator becomes no accelerator at all, not an empty shortcut string.
  auto item = webshell::MenuItem::text(
      std::string(entry.id), with_product(entry.label),
      entry.accelerator.empty() ? std::nullopt : std::optional(std::string(entry.accelerator)));
  for (std::string_view extra : entry.extra_accelerators) {
    item.extra_accelerators.emplace_back(extra);
  }
  item.mnemonic = entry.mnemonic;
  return item;
}

// Brings the console forward and switches its view; optionally starts adding footage.
void navigate_console(webshell::App& app, std::string_view view, bool chooser) {
  // Without a console window the navigation does nothing and reports nothing.
  auto console = app.window(kConsoleLabel);
  if (!console) {
    return;
  }
  (void)console->show();
  (void)console->focus();
  // The view names are fixed words of the table above, never outside text.
  (void)console->evaluate_script(fmt::format(fmt::runtime(kNavigationScript), view));
  // The chooser script is sent after the view switch. Its own 60 ms delay lets the ingest view
  // appear before it looks for the chooser.
  if (chooser) {
    (void)console->evaluate_script(kChooserScript);
  }
}

void reload_working_window(webshell::App& app) {
  if (auto window = working_window(app)) {
    (void)window->evaluate_script(kReloadScript);
  }
}

// The items that act on the service's pages, with the sentence each says when it cannot: the
// view items, Settings, Help and the console's own commands.
struct NeedsTheService {
  std::string_view id;
  std::string_view failed;
};
// "help-terms" and "refresh-ui" are left out: the terms are a local file, and a reload still works
// on whatever page a window holds.
constexpr NeedsTheService kNeedTheService[] = {
    {"settings", kSettingsFailed},   {"help-guide", kHelpFailed},  {"nav-ingest-new", kViewFailed},
    {"export-clipmap", kViewFailed}, {"nav-ingest", kViewFailed},  {"nav-review", kViewFailed},
    {"nav-publish", kViewFailed},    {"nav-handoff", kViewFailed}, {"nav-library", kViewFailed},
    {"zoom-in", kZoomFailed},        {"zoom-out", kZoomFailed},    {"actual-size", kZoomFailed},
};

}  // namespace

// The submenus appear in kMenuBar's order, and each submenu's items appear in its table's order.
webshell::Menu application_menu() {
  webshell::Menu menu;
  for (const auto& submenu : kMenuBar) {
    webshell::Submenu built{.label = with_product(submenu.label),
                            .mnemonic = std::string(submenu.mnemonic)};
    for (const auto& entry : submenu.entries) {
      built.items.push_back(make_item(entry));
    }
    menu.submenus.push_back(std::move(built));
  }
  return menu;
}

webshell::Result<> install_menu(webshell::App& app, std::filesystem::path terminology_path) {
  // Outside a test root, zoom_receipt_path stays empty.
  MenuContext context{.terminology_path = std::move(terminology_path)};
  if (test_root_present()) {
    auto root = app.data_root();
    // In a test run, a data-root error stops the install before any menu is set.
    if (!root) {
      return std::unexpected(root.error());
    }
    context.zoom_receipt_path = *root / kZoomReceiptName;
  }
  return app.set_menu(application_menu(),
                      [&app, context = std::move(context)](const std::string& id) {
                        handle_menu_command(app, context, id);
                      });
}

void handle_menu_command(webshell::App& app, const MenuContext& context, const std::string& id) {
  // While the service is down its pages are gone: the items that would show or drive them say
  // so, and do nothing until the operator restarts it.
  if (!running_service_port(app)) {
    // The id is matched against NeedsTheService::id by projection. Ids not in the table pass
    // through even while the service is down.
    auto needs = std::ranges::find(kNeedTheService, id, &NeedsTheService::id);
    if (needs != std::end(kNeedTheService)) {
      report(needs->failed, kServiceDown);
      return;
    }
  }
  if (id == "settings") {
    if (auto shown = show_utility_window(app, "settings"); !shown) {
      report(kSettingsFailed, shown.error().message);
    }
  } else if (id == "help-guide") {
    if (auto shown = show_utility_window(app, "help"); !shown) {
      report(kHelpFailed, shown.error().message);
    }
  } else if (id == "help-terms") {
    // Started and forgotten: whether a viewer opens is the desktop's business. The terms are
    // plain text (Markdown), which a desktop with no program for the type shows as text.
    (void)webshell::open_externally(context.terminology_path.string(),
                                    webshell::Unregistered::kShowAsText);
  } else if (id == "refresh-ui") {
    reload_working_window(app);
  } else if (id == "zoom-in" || id == "zoom-out" || id == "actual-size") {
    if (auto zoomed = apply_zoom_command(app, id, context.zoom_receipt_path); !zoomed) {
      report(kZoomFailed, zoomed.error().message);
    }
  } else {
    // Ids in no branch and no navigation row, such as the standard items, fall through and do
    // nothing.
    for (const auto& navigation : kNavigations) {
      if (navigation.id == id) {
        navigate_console(app, navigation.view, navigation.chooser);
        // Ids are unique in kNavigations, so the first match is the only one.
        return;
      }
    }
  }
}

}  // namespace korvane
