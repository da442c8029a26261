// A stand-in for the SDK's WebView2Loader.dll that hands out the test double, so that the
// shipped korvane_shell.exe runs on it unchanged: the Windows suite copies the program into a
// test bundle with this library beside it (engine_double_test.sh). The program reads no
// setting of its own for it; this library alone reads KORVANE_WEBVIEW2_DOUBLE, a folder with
//   scenario   read at the first call, one rule a line:
//                version V            the installed runtime's version (none: not installed)
//                environment fail HEX / controller fail HEX   creations complete with HEX
//                environment hold / controller hold            creations wait for "release"
//                desktop record       the program's ShellExecuteW and ShellExecuteExW only
//                                     log what they were asked to open ("desktop opened ...")
//   commands   watched while the program runs, one a line: release, browser-exit, crash,
//              unresponsive (every open page hangs, reported every 2 s until it answers),
//              responsive, key KEYS (pressed in the focused page: ctrl+equal, alt+left, f5),
//              tab and shift-tab (pressed on the focused page's last or first element),
//              nested-frame URL (the newest open page gets a frame of its own address holding
//              another, which then navigates to URL without a click), notify ORIGIN (the
//              newest open page shows a notification sent from ORIGIN), and for the first open
//              page: call TEXT (it posts TEXT, as the page API's relay does; the answer is
//              logged), reload (it reloads itself), auth URL (one of its frames meets an HTTP
//              authentication challenge), prompt TEXT and prompt-late TEXT (it calls
//              prompt(TEXT, "draft") through the shell's document scripts, its word reaching
//              the shell before or after the dialog; what it read is logged "prompt N TEXT:
//              ANSWER" or "...: null"), frame-prompt URL TEXT (a new frame at URL does so),
//              and for the console's page: menu ITEM (the item of that text chosen from the menu
//              bar of the focused page's window, as a click on it would), follow URL (a click on
//              a link), open URL (window.open after a click), download URL NAME (a download the
//              engine would save as NAME), finish BYTES (the last download completes with them);
//              key KEYS also takes alt alone
//   engine.log written: what the engine was asked and did, one line each.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_webview2.h"
#include "shell_page_scripts.h"

#include <shellapi.h>

namespace {

using korvane_test::runtime;

std::wstring folder() {
  wchar_t buffer[MAX_PATH] = {};
  DWORD length = GetEnvironmentVariableW(L"KORVANE_WEBVIEW2_DOUBLE", buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

void append_log(const std::string& line) {
  std::ofstream(std::filesystem::path(folder()) / "engine.log", std::ios::app | std::ios::binary)
      << line << "\n";
}

// A key as xdotool names it, with its modifiers; false when the name is not known.
bool press(const std::string& keys) {
  bool control = false;
  bool shift = false;
  bool alt = false;
  std::string rest = keys;
  for (std::size_t plus; (plus = rest.find('+')) != std::string::npos;) {
    std::string modifier = rest.substr(0, plus);
    rest.erase(0, plus + 1);
    (modifier == "ctrl" ? control : modifier == "shift" ? shift : alt) = true;
  }
  static const std::pair<const char*, UINT> named[] = {
      {"equal", VK_OEM_PLUS}, {"minus", VK_OEM_MINUS}, {"comma", VK_OEM_COMMA}, {"slash", VK_OEM_2},
      {"left", VK_LEFT},      {"right", VK_RIGHT},     {"f3", VK_F3},           {"f5", VK_F5},
      {"f10", VK_F10},        {"f12", VK_F12},         {"escape", VK_ESCAPE},   {"home", VK_HOME},
      {"alt", VK_MENU},       {"f4", VK_F4},           {"space", VK_SPACE},
  };
  UINT key = 0;
  for (auto [name, code] : named) {
    if (rest == name) {
      key = code;
    }
  }
  if (key == 0 && rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0]))) {
    key = static_cast<UINT>(std::toupper(static_cast<unsigned char>(rest[0])));
  }
  if (key == 0) {
    return false;
  }
  if (auto* controller = korvane_test::focused_controller()) {
    controller->press_key(key, control, shift, alt, keys);
  } else {
    korvane_test::note("key " + keys + " lost: no view has focus");
  }
  return true;
}

// The menu bar's item whose text (without its & marks and keys) is label, chosen as a click
// would choose it: WM_COMMAND to the window of the focused page (or else of the first view still
// open). false when there is none.
bool choose_menu_item(const std::string& label) {
  auto* controller = korvane_test::focused_controller();
  for (auto* environment : runtime().environments) {
    for (auto& made : environment->controllers) {
      if (controller == nullptr && !made->closed) {
        controller = made.Get();
      }
    }
  }
  HMENU bar = controller != nullptr ? GetMenu(controller->parent) : nullptr;
  for (int top = 0; bar != nullptr && top < GetMenuItemCount(bar); ++top) {
    HMENU menu = GetSubMenu(bar, top);
    for (int index = 0; menu != nullptr && index < GetMenuItemCount(menu); ++index) {
      wchar_t text[256] = {};
      GetMenuStringW(menu, static_cast<UINT>(index), text, 256, MF_BYPOSITION);
      std::wstring name(text);
      name = name.substr(0, name.find(L'\t'));
      std::erase(name, L'&');
      UINT id = GetMenuItemID(menu, index);
      if (name == korvane_test::wide(label) && id != UINT(-1)) {
        return PostMessageW(controller->parent, WM_COMMAND, MAKEWPARAM(id, 0), 0) != 0;
      }
    }
  }
  return false;
}

// The desktop's opener, as the program imports it, made to log instead of opening.
HINSTANCE WINAPI record_shell_execute(HWND, LPCWSTR, LPCWSTR file, LPCWSTR, LPCWSTR, INT) {
  korvane_test::opened_on_desktop(korvane_test::utf8(file));
  return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(33));
}
BOOL WINAPI record_shell_execute_ex(SHELLEXECUTEINFOW* info) {
  korvane_test::opened_on_desktop(korvane_test::utf8(info->lpFile));
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(33));
  return TRUE;
}

// Points the program's own imports of the opener (its import address table) at the recorders;
// nothing of the program's file changes.
void record_desktop() {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) {
    return;
  }
  for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       module->Name != 0; ++module) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + module->Name), "shell32.dll") != 0) {
      continue;
    }
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (module->OriginalFirstThunk != 0 ? module->OriginalFirstThunk : module->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
        continue;
      }
      std::string name =
          reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      ULONG_PTR replacement =
          name == "ShellExecuteW"     ? reinterpret_cast<ULONG_PTR>(record_shell_execute)
          : name == "ShellExecuteExW" ? reinterpret_cast<ULONG_PTR>(record_shell_execute_ex)
                                      : 0;
      if (replacement == 0) {
        continue;
      }
      DWORD was = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was);
      slots->u1.Function = replacement;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
    }
  }
}

korvane_test::FakeWebView* newest_open_page() {
  korvane_test::FakeWebView* page = nullptr;
  for (auto* environment : runtime().environments) {
    for (auto& controller : environment->controllers) {
      if (!controller->closed) {
        page = controller->view.Get();
      }
    }
  }
  return page;
}

// The newest open page shows a notification from origin; logged "notification ORIGIN shown" (by
// the engine's own UI) or "... taken" (a handler took it from the engine), with ", closed" when
// the host reported it closed to the page.
void show_notification(const std::string& origin) {
  auto* page = newest_open_page();
  if (page == nullptr) {
    korvane_test::note("notification " + origin + " lost: no open page");
    return;
  }
  bool closed = false;
  bool shown = page->notify(origin, &closed);
  korvane_test::note("notification " + origin + (shown ? " shown" : " taken") +
                     (closed ? ", closed" : ""));
}

// A frame in a frame of the newest open page navigates; logged "frame navigation URL allowed"
// or "... refused" (a handler cancelled it).
void navigate_nested_frame(const std::string& url) {
  auto* page = newest_open_page();
  if (page == nullptr) {
    korvane_test::note("frame navigation " + url + " lost: no open page");
    return;
  }
  auto& frame = page->create_frame(page->source);
  auto& nested = frame.create_frame(page->source);
  bool went = nested.navigate(url);
  korvane_test::note("frame navigation " + url + (went ? " allowed" : " refused"));
}

// The first view of a live environment that is open, or nullptr.
korvane_test::FakeWebView* first_page() {
  for (auto* environment : runtime().environments) {
    for (auto& controller : environment->controllers) {
      if (!environment->browser_ended && !controller->closed) {
        return controller->view.Get();
      }
    }
  }
  return nullptr;
}

// What the console's page does: follow, open, download, finish.
bool console_command(const std::string& verb, const std::string& rest) {
  static Microsoft::WRL::ComPtr<korvane_test::FakeDownload> last;
  auto* page = first_page();
  if (page == nullptr) {
    return false;
  }
  if (verb == "follow") {
    bool went = page->follow(rest, true);
    korvane_test::note("follow " + std::to_string(page->number) + " " + rest +
                       (went ? " went ahead" : " cancelled"));
  } else if (verb == "open") {
    bool handled = page->open_window(rest, true);
    korvane_test::note("open " + std::to_string(page->number) + " " + rest +
                       (handled ? " handled" : " left to the engine"));
  } else if (verb == "download") {
    auto space = rest.find(' ');
    std::wstring downloads = std::filesystem::temp_directory_path().wstring();
    last = page->start_download(rest.substr(0, space),
                                downloads + L"\\" + korvane_test::wide(rest.substr(space + 1)));
  } else if (verb == "finish" && last) {
    last->complete(rest);
    last.Reset();
  } else {
    return false;
  }
  return true;
}

// Commands about the page itself; false for any other.
bool page_command(const std::string& command) {
  auto* page = first_page();
  auto argument = [&](std::string_view verb) {
    return command.rfind(verb, 0) == 0 ? command.substr(verb.size()) : std::string();
  };
  if (auto text = argument("call "); !text.empty()) {
    if (page != nullptr) {
      std::size_t answered = page->posted.size();
      page->post_from_page(text);
      // Answered now or on a later turn; the poll after this one logs it.
      korvane_test::post_later(
          [page = Microsoft::WRL::ComPtr<korvane_test::FakeWebView>(page), answered] {
            for (std::size_t i = answered; i < page->posted.size(); ++i) {
              korvane_test::note("answer " + std::to_string(page->number) + " " + page->posted[i]);
            }
          });
    }
    return true;
  }
  if (auto url = argument("auth "); !url.empty()) {
    if (page != nullptr) {
      page->authenticate(url);
    }
    return true;
  }
  for (auto [verb, order] : {std::pair{"prompt ", korvane_test::MessageOrder::kBeforeDialog},
                             std::pair{"prompt-late ", korvane_test::MessageOrder::kAfterDialog}}) {
    if (auto text = argument(verb); !text.empty()) {
      if (page != nullptr) {
        page->prompt(nullptr, text, "draft", order);
      }
      return true;
    }
  }
  if (auto rest = argument("frame-prompt "); !rest.empty()) {
    auto space = rest.find(' ');
    if (page != nullptr && space != std::string::npos) {
      auto& frame = page->create_frame(rest.substr(0, space));
      page->prompt(&frame, rest.substr(space + 1), "draft");
    }
    return true;
  }
  if (command == "reload") {
    if (page != nullptr) {
      page->navigate_later(page->source);
    }
    return true;
  }
  return false;
}

// The engine says it again every few seconds while a page does not answer.
void report_hangs() {
  static ULONGLONG last = 0;
  if (GetTickCount64() - last < 2000) {
    return;
  }
  last = GetTickCount64();
  for (auto* environment : runtime().environments) {
    for (auto& controller : environment->controllers) {
      if (!controller->closed && controller->view->hung) {
        controller->view->report_hang();
      }
    }
  }
}

void run_command(const std::string& command) {
  korvane_test::note("command " + command);
  if (auto space = command.find(' ');
      space != std::string::npos &&
      console_command(command.substr(0, space), command.substr(space + 1))) {
    return;
  }
  if (command.rfind("menu ", 0) == 0) {
    if (!choose_menu_item(command.substr(5))) {
      korvane_test::note("no menu item " + command.substr(5));
    }
    return;
  }
  if (command.rfind("nested-frame ", 0) == 0) {
    navigate_nested_frame(command.substr(13));
    return;
  }
  if (command.rfind("notify ", 0) == 0) {
    show_notification(command.substr(7));
    return;
  }
  if (page_command(command)) {
    return;
  }
  if (command == "tab" || command == "shift-tab") {
    if (auto* controller = korvane_test::focused_controller()) {
      controller->tab_out(command == "shift-tab");
    } else {
      korvane_test::note(command + " lost: no view has focus");
    }
    return;
  }
  if (command.rfind("key ", 0) == 0) {
    if (!press(command.substr(4))) {
      korvane_test::note("unknown key " + command.substr(4));
    }
    return;
  }
  if (command == "release") {
    runtime().release_held();
    return;
  }
  for (auto* environment : runtime().environments) {
    if (command == "browser-exit" && !environment->browser_ended) {
      environment->end_browser_process();
    } else if (command == "crash") {
      environment->fail_pages(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    } else if (command == "unresponsive" || command == "responsive") {
      for (auto& controller : environment->controllers) {
        if (controller->closed) {
          continue;
        }
        if (command == "unresponsive") {
          controller->view->hang();
        } else {
          controller->view->answer_again();
        }
      }
    }
  }
}

// The commands file is read from where it was left, whole lines only.
void CALLBACK poll_commands(HWND, UINT, UINT_PTR, DWORD) {
  report_hangs();
  static std::streamoff done = 0;
  std::ifstream file(std::filesystem::path(folder()) / "commands", std::ios::binary);
  if (!file) {
    return;
  }
  file.seekg(done);
  std::string line;
  while (std::getline(file, line)) {
    if (file.eof()) {
      break;  // not yet ended by a newline
    }
    done = file.tellg();
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.pop_back();
    }
    if (!line.empty()) {
      run_command(line);
    }
  }
}

void set_up() {
  static bool done = false;
  if (done) {
    return;
  }
  done = true;
  korvane_test::reset_runtime();
  korvane_test::model_shell_page_scripts();
  if (folder().empty()) {
    return;
  }
  runtime().log = append_log;
  std::ifstream scenario(std::filesystem::path(folder()) / "scenario");
  std::string line;
  while (std::getline(scenario, line)) {
    std::istringstream words(line);
    std::string what;
    std::string verb;
    std::string value;
    words >> what >> verb >> value;
    if (what == "desktop" && verb == "record") {
      record_desktop();
    } else if (what == "version") {
      runtime().version = verb == "none" ? "" : verb;
    } else if (what == "environment" || what == "controller") {
      bool environment = what == "environment";
      if (verb == "hold") {
        (environment ? runtime().hold_environment : runtime().hold_controllers) = true;
      } else if (verb == "fail") {
        auto result = static_cast<HRESULT>(std::strtoul(value.c_str(), nullptr, 16));
        (environment ? runtime().environment_result : runtime().controller_result) = result;
      }
    }
  }
  // A thread timer: its callback comes through the program's own message loop.
  SetTimer(nullptr, 0, 50, poll_commands);
}

int compare_versions(const std::wstring& left, const std::wstring& right) {
  std::wistringstream a(left);
  std::wistringstream b(right);
  for (int part = 0; part < 4; ++part) {
    long x = 0;
    long y = 0;
    wchar_t dot = 0;
    a >> x;
    b >> y;
    if (x != y) {
      return x < y ? -1 : 1;
    }
    a >> dot;
    b >> dot;
  }
  return 0;
}

}  // namespace

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR,
    PCWSTR user_data,
    ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  set_up();
  return korvane_test::create_environment(user_data != nullptr ? user_data : L"", options, done);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  set_up();
  if (version == nullptr) {
    return E_POINTER;
  }
  *version = nullptr;
  if (runtime().version.empty()) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  std::wstring text = korvane_test::wide(runtime().version);
  *version = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (*version == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::copy(text.begin(), text.end(), *version);
  (*version)[text.size()] = L'\0';
  return S_OK;
}

STDAPI CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
  if (version1 == nullptr || version2 == nullptr || result == nullptr) {
    return E_INVALIDARG;
  }
  *result = compare_versions(version1, version2);
  return S_OK;
}
