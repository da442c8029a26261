// The backend's core: attaching to the application, the paths it resolves, the engine, and
// the windows' reports to the host.

#include "backend_win32.h"

#include <shlobj.h>

#include <algorithm>

#include <fmt/format.h>

#include "opener_win32.h"
#include "text_win32.h"
#include "tray_icon_win32.h"
#include "webshell/paths.h"
#include "webshell/platform.h"
#include "webshell/process.h"

namespace webshell::win32 {

Win32Backend::Win32Backend(std::unique_ptr<WebEngine> engine) : engine_(std::move(engine)) {
  inherited_environment_ = current_environment();
}

Win32Backend::~Win32Backend() {
  // Windows first: their views belong to the engine.
  drop_prepared();
  for (auto& [label, native] : windows_) {
    if (native->hwnd != nullptr) {
      SetWindowLongPtrW(native->hwnd, GWLP_USERDATA, 0);
      DestroyWindow(native->hwnd);
    }
  }
  windows_.clear();
  trays_.clear();
  if (message_window_ != nullptr) {
    DestroyWindow(message_window_);
  }
}

void Win32Backend::attach(BackendHost& host, const Context& context) {
  host_ = &host;
  context_ = &context;
  if (!engine_) {
    engine_ = make_web_engine(context);
  }
}

Result<std::filesystem::path> Win32Backend::resource_directory() {
  return paths::resource_directory();
}
Result<std::filesystem::path> Win32Backend::executable() {
  return paths::executable();
}
Result<std::filesystem::path> Win32Backend::user_data_directory() {
  return paths::user_data_directory();
}
Result<std::filesystem::path> Win32Backend::temp_directory() {
  return paths::temp_directory();
}
Environment Win32Backend::inherited_environment() {
  return inherited_environment_;
}

Result<> Win32Backend::start_web_engine(const WebsiteData& data) {
  return engine_->start(data);
}

Result<> Win32Backend::web_engine_available() {
  return engine_->available();
}

Result<std::filesystem::path> Win32Backend::base_directory(BaseDirectory directory) {
  const KNOWNFOLDERID* folder = nullptr;
  switch (directory) {
    case BaseDirectory::kAudio:
      folder = &FOLDERID_Music;
      break;
    case BaseDirectory::kCache:
    case BaseDirectory::kLocalData:
      folder = &FOLDERID_LocalAppData;
      break;
    case BaseDirectory::kConfig:
    case BaseDirectory::kData:
      folder = &FOLDERID_RoamingAppData;
      break;
    case BaseDirectory::kDesktop:
      folder = &FOLDERID_Desktop;
      break;
    case BaseDirectory::kDocument:
      folder = &FOLDERID_Documents;
      break;
    case BaseDirectory::kDownload:
      folder = &FOLDERID_Downloads;
      break;
    case BaseDirectory::kFont:
      folder = &FOLDERID_Fonts;
      break;
    case BaseDirectory::kHome:
      folder = &FOLDERID_Profile;
      break;
    case BaseDirectory::kPicture:
      folder = &FOLDERID_Pictures;
      break;
    default:
      break;
  }
  if (folder == nullptr) {
    return fail("Windows defines no such folder.");
  }
  PWSTR path = nullptr;
  HRESULT result = SHGetKnownFolderPath(*folder, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(result)) {
    CoTaskMemFree(path);
    return fail(fmt::format("Windows could not name the folder: {}",
                            error_text(static_cast<unsigned long>(result))));
  }
  std::filesystem::path answer(path);
  CoTaskMemFree(path);
  return answer;
}

std::unexpected<Error> Win32Backend::missing_window(std::string_view label) {
  return fail(fmt::format("window {} not found", label));
}

NativeWindow* Win32Backend::native_window(std::string_view label) {
  auto it = windows_.find(label);
  return it != windows_.end() ? it->second.get() : nullptr;
}

NativeWindow* Win32Backend::window_of(HWND hwnd) {
  for (auto& [label, native] : windows_) {
    if (native->hwnd == hwnd) {
      return native.get();
    }
  }
  return nullptr;
}

// --- What a window's view reports, handed to the host with the window's label. ---

NativeWindow::~NativeWindow() {
  // The view before the window it sits in.
  view.reset();
  if (accelerators != nullptr) {
    DestroyAcceleratorTable(accelerators);
  }
  if (big_icon != nullptr) {
    DestroyIcon(big_icon);
  }
  if (small_icon != nullptr) {
    DestroyIcon(small_icon);
  }
}

void NativeWindow::web_view_created(Result<> outcome) {
  if (!outcome) {
    // Told even for a window the shell has not taken yet (the prepared console): nothing can
    // be shown without the engine, so the run ends with the reason.
    WindowEvent failed{WindowEvent::Kind::kEngineFailed};
    failed.detail = outcome.error().message;
    backend->post([backend = backend, label = label, failed] {
      backend->host().backend_window_event(label, failed);
    });
  }
}

void NativeWindow::web_view_invoke(const Invocation& call, InvokeReply reply) {
  Invocation labelled = call;
  labelled.window_label = label;
  backend->host().backend_invoke(labelled, std::move(reply));
}

bool NativeWindow::web_view_navigation(const NavigationRequest& request) {
  NavigationRequest labelled = request;
  labelled.window_label = label;
  labelled.home_url = requested_url;
  // Asked inside the engine's event: an address the policy hands to the desktop is opened
  // from the loop once the event has returned.
  DeferredOpening deferred([this](std::function<void()> open) { web_view_modal(std::move(open)); });
  return backend->host().backend_navigation(labelled);
}

void NativeWindow::web_view_modal(std::function<void()> work) {
  backend->post([backend = backend, work = std::move(work)] {
    backend->enter_modal();
    work();
    backend->leave_modal();
  });
}

bool NativeWindow::web_view_download(const DownloadRequest& request) {
  DownloadRequest labelled = request;
  labelled.window_label = label;
  return backend->host().backend_download(labelled);
}

void NativeWindow::web_view_download_failed(const DownloadRequest& request,
                                            const std::string& message) {
  DownloadRequest labelled = request;
  labelled.window_label = label;
  backend->host().backend_download_failed(labelled, message);
}

bool NativeWindow::web_view_permission(const PermissionRequest& request) {
  PermissionRequest labelled = request;
  labelled.window_label = label;
  return backend->host().backend_permission(labelled);
}

// Asked as the engine's word arrives; the box, which runs the system's modal loop, from the
// loop afterwards. The engine holds the page's prompt() on its deferral until done.
void NativeWindow::web_view_prompt(const PromptRequest& request,
                                   const std::string& message,
                                   const std::string& given,
                                   std::function<void(std::optional<std::string>)> done) {
  PromptRequest labelled = request;
  labelled.window_label = label;
  if (!backend->host().backend_prompt(labelled)) {
    done(std::nullopt);
    return;
  }
  web_view_modal([backend = backend, label = label, document = documents, message, given, done] {
    NativeWindow* native = backend->native_window(label);
    if (native == nullptr || native->documents != document) {
      done(std::nullopt);  // the window or the page that asked went while this waited
      return;
    }
    done(backend->ask_text(label, message, given));
  });
}

std::vector<std::string> NativeWindow::web_view_notification_origins() {
  return backend->host().backend_notification_origins();
}

void NativeWindow::web_view_process_ended(const std::string& reason) {
  WindowEvent ended{WindowEvent::Kind::kPageProcessEnded};
  ended.detail = reason;
  // Told once the engine's own report has returned: the host may navigate the view.
  backend->post([backend = backend, label = label, ended] {
    if (backend->has_window(label)) {
      backend->host().backend_window_event(label, ended);
    }
  });
}

// Told inside the engine's event, before the new document's scripts run: what the page before
// it made is released before the new page can make anything.
void NativeWindow::web_view_page_committed() {
  ++documents;
  Win32Backend::cancel_questions(*this);
  backend->host().backend_window_event(label, {WindowEvent::Kind::kPageCommitted});
}

void NativeWindow::web_view_responsive(bool answering) {
  backend->host().backend_window_event(label, {answering ? WindowEvent::Kind::kPageResponsive
                                                         : WindowEvent::Kind::kPageUnresponsive});
}

void NativeWindow::web_view_action_requested(const std::string& action) {
  WindowEvent requested{WindowEvent::Kind::kActionRequested};
  requested.detail = action;
  backend->post([backend = backend, label = label, requested] {
    if (backend->has_window(label)) {
      backend->host().backend_window_event(label, requested);
    }
  });
}

void NativeWindow::web_view_url_changed(const std::string&) {}

void NativeWindow::web_view_title_changed(const std::string&) {}

void NativeWindow::web_view_drag(const DragEvent& event) {
  backend->host().backend_drag(label, event);
}

namespace {
// A menu key's system command, run from the loop (the engine's key event is input-synchronous,
// and a menu is a modal loop). A menu's loop reads the keys of the thread whose window has the
// focus, which a focused page's engine holds: the window takes the focus for the menu (its
// WM_SETFOCUS leaves it there meanwhile) and gives it back to the page once the menu has closed,
// unless what was chosen moved it. false: no command, the key is the page's.
bool menu_key(Win32Backend* backend, const std::string& label, MenuKeyCommand asked) {
  if (asked.command == 0) {
    return false;
  }
  backend->post([backend, label, asked] {
    NativeWindow* native = backend->native_window(label);
    if (native == nullptr) {
      return;
    }
    HWND window = native->hwnd;
    if (asked.command != SC_KEYMENU) {
      SendMessageW(window, WM_SYSCOMMAND, asked.command, asked.argument);
      return;
    }
    native->menu_from_page = true;
    SetFocus(window);
    backend->enter_modal();
    SendMessageW(window, WM_SYSCOMMAND, SC_KEYMENU, asked.argument);
    backend->leave_modal();
    // The window may have gone while its menu was open.
    native = backend->native_window(label);
    if (native != nullptr && native->hwnd == window) {
      native->menu_from_page = false;
      if (GetFocus() == window && native->view) {
        native->view->focus();
      }
    }
  });
  return true;
}
}  // namespace

// Told from inside the engine's input-synchronous key event, where the command must not run
// (it may open a window or a dialog): the key is matched against the window's accelerators as
// TranslateAcceleratorW would, and the command is posted to the window as an accelerator's. A
// key no accelerator takes may still be a menu key (page_menu_key).
bool NativeWindow::web_view_key(const MSG& message) {
  if (message.message != WM_KEYDOWN && message.message != WM_SYSKEYDOWN) {
    return menu_key(backend, label, page_menu_key(menu_keys, message));
  }
  int count = accelerators != nullptr ? CopyAcceleratorTableW(accelerators, nullptr, 0) : 0;
  std::vector<ACCEL> table(static_cast<std::size_t>((std::max)(count, 0)));
  if (!table.empty() && CopyAcceleratorTableW(accelerators, table.data(), count) != count) {
    table.clear();
  }
  auto down = [](int key) { return (GetKeyState(key) & 0x8000) != 0; };
  bool control = down(VK_CONTROL);
  bool shift = down(VK_SHIFT);
  bool alt = message.message == WM_SYSKEYDOWN || down(VK_MENU);
  for (const ACCEL& entry : table) {
    if ((entry.fVirt & FVIRTKEY) == 0 || entry.key != message.wParam ||
        ((entry.fVirt & FCONTROL) != 0) != control || ((entry.fVirt & FSHIFT) != 0) != shift ||
        ((entry.fVirt & FALT) != 0) != alt) {
      continue;
    }
    menu_keys.pending = 0;
    // A disabled item's key runs nothing; the page has it.
    HMENU bar = GetMenu(hwnd);
    UINT state = bar != nullptr ? GetMenuState(bar, entry.cmd, MF_BYCOMMAND) : UINT(-1);
    if (state != UINT(-1) && (state & (MF_DISABLED | MF_GRAYED)) != 0) {
      return false;
    }
    return PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(entry.cmd, 1), 0) != 0;
  }
  return menu_key(backend, label, page_menu_key(menu_keys, message));
}

}  // namespace webshell::win32

namespace webshell {

std::unique_ptr<Backend> make_platform_backend() {
  return std::make_unique<win32::Win32Backend>();
}

}  // namespace webshell
