// The shell's menu bar and its accelerators. Every window carries its own HMENU built from the
// one toolkit-neutral Menu (Windows gives each window its menu bar), and its own accelerator
// table, which the loop applies (TranslateAcceleratorW) to keys meant for that window or any
// child of it; keys the focused web view takes first come back through WebViewHost::
// web_view_key. Command ids map back to the items' ids.

#include <cstdio>

#include <fmt/format.h>

#include "backend_win32.h"
#include "menu_keys_win32.h"
#include "text_win32.h"
#include "webshell/accelerator.h"

namespace webshell::win32 {

namespace {

struct StandardSpec {
  StandardItem item;
  const char* label;
  const char* mnemonic;
};
// Windows' words and the letters its own menus mark in them; items that belong to another
// platform (Hide, Hide Others, Show All) are left out.
constexpr StandardSpec kStandardSpecs[] = {
    {StandardItem::kAbout, "About", "A"},
    {StandardItem::kQuit, "Exit", "x"},
    {StandardItem::kCloseWindow, "Close", "C"},
    {StandardItem::kUndo, "Undo", "U"},
    {StandardItem::kRedo, "Redo", "R"},
    {StandardItem::kCut, "Cut", "t"},
    {StandardItem::kCopy, "Copy", "C"},
    {StandardItem::kPaste, "Paste", "P"},
    {StandardItem::kSelectAll, "Select All", "A"},
    {StandardItem::kMinimize, "Minimize", "n"},
    {StandardItem::kMaximize, "Maximize", "x"},
};

const StandardSpec* standard_spec(StandardItem item) {
  for (const auto& standard_item : kStandardSpecs) {
    if (standard_item.item == item) {
      return &standard_item;
    }
  }
  return nullptr;
}

// Editing commands reach the page's focus the way its own keys would (WebView::edit).
constexpr std::string_view editing_command(StandardItem item) {
  switch (item) {
    case StandardItem::kUndo:
      return "undo";
    case StandardItem::kRedo:
      return "redo";
    case StandardItem::kCut:
      return "cut";
    case StandardItem::kCopy:
      return "copy";
    case StandardItem::kPaste:
      return "paste";
    case StandardItem::kSelectAll:
      return "selectAll";
    default:
      return {};
  }
}

}  // namespace

std::wstring menu_text(std::string_view label,
                       std::optional<std::string_view> accelerator,
                       std::string_view mnemonic) {
  std::wstring text = to_wide(marked_label(label, mnemonic));
  // Keys this keyboard layout cannot type are not shown.
  auto keys = accelerator ? parse_accelerator(*accelerator) : fail("no accelerator");
  if (keys && accel_for(*keys, 1)) {
    text += L'\t';
    text += to_wide(key_text(*accelerator));
  }
  return text;
}

Result<> Win32Backend::set_application_menu(const Menu& menu) {
  // Every accelerator must be well formed before anything is installed. One whose character
  // needs AltGr (or no key at all) on the layout in use is left out with a line saying so: the
  // item stays in the menu, and the rest of the menu keeps its keys.
  for (const auto& submenu : menu.submenus) {
    for (const auto& item : submenu.items) {
      if (item.kind != MenuItem::Kind::kText) {
        continue;
      }
      std::vector<std::string> all = item.extra_accelerators;
      if (item.accelerator) {
        all.push_back(*item.accelerator);
      }
      for (const auto& text : all) {
        auto keys = parse_accelerator(text);
        if (!keys) {
          return std::unexpected(keys.error());
        }
        if (!accel_for(*keys, 1)) {
          std::fprintf(stderr,
                       "the accelerator %s of the menu item %s cannot be typed on this keyboard "
                       "layout and is left out\n",
                       text.c_str(), item.label.c_str());
        }
      }
    }
  }
  application_menu_ = menu;
  refresh_menu_bars();
  return {};
}

void Win32Backend::refresh_menu_bars() {
  for (auto& [label, native] : windows_) {
    install_menu_bar(*native);
  }
}

void Win32Backend::install_menu_bar(NativeWindow& native) {
  HMENU bar = nullptr;
  std::vector<ACCEL> table;
  const PageMenu* page = nullptr;
  if (native.page_menu) {
    if (auto it = page_menus_.find(*native.page_menu); it != page_menus_.end()) {
      page = &it->second;
    }
  } else if (application_page_menu_) {
    page = &*application_page_menu_;
  }
  if (page != nullptr) {
    bar = build_page_menu(page->entries, false);
    add_page_accelerators(page->entries, table);
  } else if (application_menu_) {
    bar = CreateMenu();
    menu_items_.clear();
    WORD next = 1;
    for (const auto& submenu : application_menu_->submenus) {
      HMENU items = CreatePopupMenu();
      // A separator stands only between items: where items are left out (another platform's
      // standard items) no two meet and none ends a menu.
      bool separate = false;
      auto before_item = [&] {
        if (separate && GetMenuItemCount(items) > 0) {
          AppendMenuW(items, MF_SEPARATOR, 0, nullptr);
        }
        separate = false;
      };
      for (const auto& item : submenu.items) {
        switch (item.kind) {
          case MenuItem::Kind::kSeparator:
            separate = true;
            break;
          case MenuItem::Kind::kStandard: {
            const StandardSpec* standard_item = standard_spec(item.standard);
            if (standard_item == nullptr) {
              break;
            }
            std::string label = standard_item->label;
            if (item.standard == StandardItem::kAbout && !item.about_name.empty()) {
              label = "About " + item.about_name;
            }
            auto accelerator = standard_item_accelerator(item.standard);
            before_item();
            WORD id = next++;
            menu_items_[id] = item;
            AppendMenuW(items, MF_STRING, id,
                        menu_text(label, accelerator, standard_item->mnemonic).c_str());
            if (accelerator) {
              if (auto keys = parse_accelerator(*accelerator)) {
                if (auto entry = accel_for(*keys, id)) {
                  table.push_back(*entry);
                }
              }
            }
            break;
          }
          case MenuItem::Kind::kText: {
            before_item();
            WORD id = next++;
            menu_items_[id] = item;
            UINT flags = MF_STRING | (item.enabled ? 0 : MF_GRAYED);
            AppendMenuW(
                items, flags, id,
                menu_text(item.label,
                          item.accelerator ? std::optional<std::string_view>(*item.accelerator)
                                           : std::nullopt,
                          item.mnemonic)
                    .c_str());
            std::vector<std::string> keys_of = item.extra_accelerators;
            if (item.accelerator) {
              keys_of.insert(keys_of.begin(), *item.accelerator);
            }
            // A disabled item's keys do nothing, as its menu entry does nothing.
            for (const auto& text : item.enabled ? keys_of : std::vector<std::string>{}) {
              if (auto keys = parse_accelerator(text)) {
                if (auto entry = accel_for(*keys, id)) {
                  table.push_back(*entry);
                }
              }
            }
            break;
          }
        }
      }
      UINT flags = MF_POPUP | (submenu.enabled ? 0 : MF_GRAYED);
      AppendMenuW(bar, flags, reinterpret_cast<UINT_PTR>(items),
                  to_wide(marked_label(submenu.label, submenu.mnemonic)).c_str());
    }
  }
  HMENU old = GetMenu(native.hwnd);
  SetMenu(native.hwnd, bar);
  if (old != nullptr) {
    DestroyMenu(old);
  }
  native.menu_bar = bar;
  if (native.accelerators != nullptr) {
    DestroyAcceleratorTable(native.accelerators);
    native.accelerators = nullptr;
  }
  if (!table.empty()) {
    native.accelerators = CreateAcceleratorTableW(table.data(), static_cast<int>(table.size()));
  }
  DrawMenuBar(native.hwnd);
}

bool Win32Backend::translate_accelerator(MSG& message) {
  if (message.message != WM_KEYDOWN && message.message != WM_SYSKEYDOWN) {
    return false;
  }
  HWND root = message.hwnd != nullptr ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
  NativeWindow* native = root != nullptr ? window_of(root) : nullptr;
  if (native == nullptr || native->accelerators == nullptr) {
    return false;
  }
  return TranslateAcceleratorW(native->hwnd, native->accelerators, &message) != 0;
}

void Win32Backend::on_command(NativeWindow* native, WORD id) {
  if (id >= kPageCommandBase) {
    if (auto it = page_commands_.find(id); it != page_commands_.end()) {
      activate_page_item(native, it->second);
    }
    return;
  }
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) {
    return;
  }
  const MenuItem& item = it->second;
  if (item.kind == MenuItem::Kind::kStandard) {
    run_standard_item(native, item.standard);
    return;
  }
  if (item.enabled) {
    host_->backend_menu_activated(item.id);
  }
}

void Win32Backend::run_standard_item(NativeWindow* native, StandardItem item) {
  if (item == StandardItem::kQuit) {
    host_->backend_exit_requested();
    quit(0);
    return;
  }
  if (item == StandardItem::kAbout) {
    MessageDialog about{
        .title = "About " + context_->identity.name,
        .message = fmt::format("{} {}", context_->identity.name, context_->identity.version)};
    (void)show_message_dialog(native != nullptr ? native->label : "", about);
    return;
  }
  if (native == nullptr) {
    return;
  }
  if (auto command = editing_command(item); !command.empty()) {
    native->view->edit(command);
    return;
  }
  switch (item) {
    case StandardItem::kCloseWindow:
      // Like the window's own close button: the close request is raised first.
      PostMessageW(native->hwnd, WM_CLOSE, 0, 0);
      break;
    // A window made without a minimise or maximise switch keeps to that here too.
    case StandardItem::kMinimize:
      if (native->options.minimize == WindowButton::kShown) {
        ShowWindow(native->hwnd, SW_MINIMIZE);
      }
      break;
    case StandardItem::kMaximize:
      if (IsZoomed(native->hwnd)) {
        ShowWindow(native->hwnd, SW_RESTORE);
      } else if (native->options.maximize == WindowButton::kShown) {
        ShowWindow(native->hwnd, SW_MAXIMIZE);
      }
      break;
    default:
      break;
  }
}

}  // namespace webshell::win32
