// A small application on the Win32 backend for the real-input tests: the console window with
// the shell's own menu model, Settings and Help windows opened from it, and a tray icon. It prints
// one line per thing the backend reports, for the driving script (real_input_test.sh) to wait
// for, and where its menu bar's entries are on the screen, for clicks.

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "backend_win32.h"
#include "menu.h"
#include "text_win32.h"

using namespace webshell;

namespace {

// Each line is flushed at once, so the reading script sees it as soon as it happens even when
// stdout is a pipe.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Reads the item by position, because the fourth argument is TRUE. Separators come back as "-".
// cch is 255 so the terminator still fits in the 256-wide buffer, and longer labels are cut short.
std::string menu_string(HMENU menu, int index) {
  wchar_t text[256] = {};
  MENUITEMINFOW info{sizeof(info)};
  info.fMask = MIIM_FTYPE | MIIM_STRING;
  info.dwTypeData = text;
  info.cch = 255;
  GetMenuItemInfoW(menu, static_cast<UINT>(index), TRUE, &info);
  return (info.fType & MFT_SEPARATOR) ? "-" : win32::to_utf8(text);
}

// Reports menu, window, tray and exit callbacks as lines of output. The other callbacks give fixed
// answers: navigation is allowed, while downloads and permissions are refused.
class Host final : public BackendHost {
 public:
  explicit Host(win32::Win32Backend& backend) : backend_(backend) {}

  void backend_starting() override {}
  // "ready" is printed last, after the menu, the console window, the tray icon and the menu bar
  // positions, so the script can wait for it knowing every earlier line has already been printed.
  void backend_ready() override {
    if (auto set = backend_.set_application_menu(korvane::application_menu()); !set) {
      say("error " + set.error().message);
    }
    open("console", "Korvane Host Console", {900, 600});
    // A 16x16 RGBA icon: red channel 220, alpha 255 and the other channels zero.
    Icon red{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
    for (std::size_t i = 0; i < red.rgba.size(); i += 4) {
      red.rgba[i] = 220;
      red.rgba[i + 3] = 255;
    }
    TrayIconState tray;
    tray.id = "main";
    tray.icon = std::make_shared<const Icon>(red);
    tray.tooltip = "Korvane Host";
    tray.menu_on_left_click = false;
    if (auto shown = backend_.set_tray_icon(1, tray); !shown) {
      say("error " + shown.error().message);
    }
    auto hosted = backend_.tray_icon_hosted(1);
    // Prints "yes" only when the query succeeds and reports true.
    say(fmt::format("tray-hosted {}", hosted && *hosted ? "yes" : "no"));
    describe_menu_bar();
    say("ready");
  }

  // An already open label is focused instead of being opened a second time. Pages load from the
  // built-in path "/<label>.html".
  void open(const std::string& label, const std::string& title, LogicalSize size) {
    if (backend_.has_window(label)) {
      (void)backend_.focus(label);
      return;
    }
    WindowOptions options;
    options.label = label;
    options.title = title;
    options.url = WindowUrl::built_in("/" + label + ".html");
    options.inner_size = size;
    if (auto made = backend_.create_window(options); !made) {
      say("error " + made.error().message);
    }
  }

  // For each bar entry, prints the centre of its screen rectangle as "bar-entry <text> <x> <y>"
  // for clicks. With texts, it also prints each submenu's items and the whole bar. It does nothing
  // until the console window exists.
  void describe_menu_bar(bool texts = true) {
    win32::NativeWindow* console = backend_.native_window("console");
    if (console == nullptr) {
      return;
    }
    HWND hwnd = console->hwnd;
    HMENU bar = GetMenu(hwnd);
    std::string labels;
    for (int i = 0; i < GetMenuItemCount(bar); ++i) {
      labels += (i > 0 ? "|" : "") + menu_string(bar, i);
      HMENU submenu = GetSubMenu(bar, i);
      std::string items;
      for (int j = 0; j < GetMenuItemCount(submenu); ++j) {
        items += (j > 0 ? "|" : "") + menu_string(submenu, j);
      }
      if (texts) {
        say(fmt::format("submenu {}: {}", menu_string(bar, i), items));
      }
      RECT place{};
      GetMenuItemRect(hwnd, bar, static_cast<UINT>(i), &place);
      say(fmt::format("bar-entry {} {} {}", menu_string(bar, i), (place.left + place.right) / 2,
                      (place.top + place.bottom) / 2));
    }
    if (texts) {
      say("bar " + labels);
    }
  }

  void backend_window_created(const std::string& label) override { say("created " + label); }
  void backend_window_event(const std::string& label, const WindowEvent& event) override {
    // Where the menu bar's entries are follows the window (the window manager places it).
    if (label == "console" &&
        (event.kind == WindowEvent::Kind::kMoved || event.kind == WindowEvent::Kind::kResized)) {
      describe_menu_bar(false);
    }
    if (event.kind == WindowEvent::Kind::kDestroyed) {
      say("destroyed " + label);
    } else if (event.kind == WindowEvent::Kind::kCloseRequested) {
      say("close-requested " + label);
    }
  }
  void backend_menu_activated(const std::string& id) override {
    say("menu " + id);
    if (id == "settings") {
      open("settings", "Settings", {520, 420});
    } else if (id == "help-guide") {
      open("help", "Help", {640, 480});
    }
  }
  void backend_page_menu_activated(std::uint64_t key) override {
    say(fmt::format("page-menu {}", key));
  }
  void backend_tray_event(std::uint64_t key, const TrayEvent& event) override {
    static const char* kinds[] = {"click", "double-click", "enter", "leave"};
    // Indexed by TrayEvent::Kind's value, so this array's order must follow that enum's order.
    say(fmt::format("tray {} {} {}", key, kinds[static_cast<int>(event.kind)], event.button));
  }
  void backend_exit() override { say("exit"); }
  // Every page command is answered with JSON null.
  void backend_invoke(const Invocation&, InvokeReply reply) override {
    reply(nlohmann::json(nullptr));
  }
  void backend_theme_changed(Theme) override {}
  void backend_exit_requested() override { say("exit-requested"); }
  bool backend_navigation(const NavigationRequest&) override { return true; }
  bool backend_download(const DownloadRequest&) override { return false; }
  void backend_download_failed(const DownloadRequest&, const std::string&) override {}
  bool backend_permission(const PermissionRequest&) override { return false; }
  std::vector<std::string> backend_notification_origins() override { return {}; }
  void backend_drag(const std::string&, const DragEvent&) override {}

 private:
  win32::Win32Backend& backend_;
};

}  // namespace

int main() {
  // Plain "\n" line ends: the script reading this output matches whole lines.
  _setmode(_fileno(stdout), _O_BINARY);
  win32::Win32Backend backend;
  Context context;
  context.identity = {"Korvane", "1.0", "test.korvane.host"};
  Host host(backend);
  // The host must be attached before run starts the backend's loop; run's result becomes the
  // process's exit code.
  backend.attach(host, context);
  return backend.run();
}
