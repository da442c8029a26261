// The event loop: MsgWaitForMultipleObjectsEx over the message queue and the registered
// handles, with the nearest timer's deadline as its time-out. Messages are drained before
// every wait, so a handle that stays signalled cannot starve the windows, and a source's
// callback never runs after its source was removed.

#include <algorithm>
#include <cstdio>

#include <objbase.h>

#include <fmt/format.h>

#include "backend_win32.h"
#include "tray_icon_win32.h"

namespace webshell::win32 {

namespace {

// The backend whose loop a console control event (Ctrl+C, the console closing) reaches; the
// handler runs on a thread of its own, marks the process and posts. The mark is set before the
// loop hears of it, so a later start's request taken meanwhile is not answered by a shell about
// to end.
HWND g_console_target = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    note_termination_request();
    if (HWND target = g_console_target; target != nullptr) {
      PostMessageW(target, kWakeMessage, 1, 0);
      return TRUE;
    }
  }
  return FALSE;
}

constexpr wchar_t kMessageClass[] = L"webshell.loop";

}  // namespace

bool Win32Backend::register_classes() {
  instance_ = GetModuleHandleW(nullptr);
  WNDCLASSEXW loop{sizeof(WNDCLASSEXW)};
  loop.lpfnWndProc = message_procedure;
  loop.hInstance = instance_;
  loop.lpszClassName = kMessageClass;
  if (RegisterClassExW(&loop) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }
  WNDCLASSEXW window{sizeof(WNDCLASSEXW)};
  window.style = CS_HREDRAW | CS_VREDRAW;
  window.lpfnWndProc = window_procedure;
  window.hInstance = instance_;
  window.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // No class background: WM_ERASEBKGND paints the theme's.
  window.hbrBackground = nullptr;
  // The executable's own icon (resource 32512) until a window's options name another.
  window.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(32512));
  window.lpszClassName = kWindowClass;
  return RegisterClassExW(&window) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

int Win32Backend::run() {
  // Work that needs no window (starting a helper process) overlaps the rest of the start.
  host_->backend_starting();
  if (!register_classes()) {
    std::fprintf(stderr, "%s shell failed to start: could not register its window classes\n",
                 context_ != nullptr ? context_->identity.name.c_str() : "The");
    return 1;
  }
  // A hidden top-level window rather than a message-only one: only top-level windows hear the
  // system's broadcasts (the theme's WM_SETTINGCHANGE, the taskbar coming back).
  message_window_ = CreateWindowExW(0, kMessageClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    instance_, this);
  if (message_window_ == nullptr) {
    std::fprintf(stderr, "%s shell failed to start: could not create its message window\n",
                 context_ != nullptr ? context_->identity.name.c_str() : "The");
    return 1;
  }
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // The file dialogs are COM objects that want a single-threaded apartment on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  g_console_target = message_window_;
  SetConsoleCtrlHandler(on_console_event, TRUE);
  running_ = true;
  update_theme();

  // Held while set-up runs: it creates the first window, and a failed set-up must end the loop
  // with its own status rather than by the window count.
  ++holds_;
  host_->backend_ready();
  --holds_;
  started_ = true;

  while (!loop_should_end()) {
    pump_messages();
    dispatch_due();
    if (loop_should_end()) {
      break;
    }
    std::vector<HANDLE> handles;
    std::vector<SourceId> owners;
    for (const auto& [id, source] : sources_) {
      if (!source.timer) {
        handles.push_back(source.handle);
        owners.push_back(id);
      }
    }
    auto timeout = next_timeout();
    if (!tasks_.empty()) {
      timeout = 0;
    }
    DWORD woke = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(),
                                             timeout ? *timeout : INFINITE, QS_ALLINPUT,
                                             MWMO_INPUTAVAILABLE);
    if (woke < WAIT_OBJECT_0 + handles.size()) {
      SourceId id = owners[woke - WAIT_OBJECT_0];
      if (auto it = sources_.find(id); it != sources_.end()) {
        auto callback = it->second.callback;
        (*callback)();
      }
    } else if (woke == WAIT_FAILED) {
      // A handle was closed under a live source: its owner broke the contract. Poll them one
      // by one rather than spin on the failed wait.
      poll_waitables();
      Sleep(1);
    }
  }

  running_ = false;
  SetConsoleCtrlHandler(on_console_event, FALSE);
  g_console_target = nullptr;
  host_->backend_exit();
  remove_all_sources();
  tasks_.clear();
  drop_prepared();
  if (engine_) {
    engine_->cancel_downloads();
  }
  while (!windows_.empty()) {
    HWND hwnd = windows_.begin()->second->hwnd;
    DestroyWindow(hwnd);
    if (!windows_.empty() && windows_.begin()->second->hwnd == hwnd) {
      windows_.erase(windows_.begin());
    }
  }
  trays_.clear();
  DestroyWindow(message_window_);
  message_window_ = nullptr;
  if (engine_) {
    engine_->stop();
  }
  if (SUCCEEDED(com)) {
    CoUninitialize();
  }
  return exit_status_.value_or(0);
}

bool Win32Backend::loop_should_end() const {
  return quitting_ || (windows_.empty() && holds_ == 0 && tasks_.empty());
}

void Win32Backend::pump_messages() {
  MSG message;
  while (!quitting_ && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      quit(static_cast<int>(message.wParam));
      break;
    }
    if (translate_accelerator(message)) {
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Win32Backend::dispatch_due() {
  run_tasks();
  fire_timers();
  poll_waitables();
}

void Win32Backend::run_tasks() {
  // Only the tasks posted so far: one that posts another does not keep the loop here.
  for (std::size_t count = tasks_.size(); count > 0 && !tasks_.empty(); --count) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
  }
}

void Win32Backend::fire_timers() {
  auto now = std::chrono::steady_clock::now();
  std::vector<SourceId> due;
  for (const auto& [id, source] : sources_) {
    if (source.timer && source.due <= now) {
      due.push_back(id);
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [&](SourceId a, SourceId b) { return sources_.at(a).due < sources_.at(b).due; });
  for (SourceId id : due) {
    auto it = sources_.find(id);
    if (it == sources_.end()) {
      continue;  // an earlier callback removed it
    }
    // A timer fires once: forgotten before its callback runs, which may add a new one.
    auto callback = it->second.callback;
    sources_.erase(it);
    (*callback)();
  }
}

void Win32Backend::poll_waitables() {
  std::vector<SourceId> ids;
  for (const auto& [id, source] : sources_) {
    if (!source.timer) {
      ids.push_back(id);
    }
  }
  for (SourceId id : ids) {
    auto it = sources_.find(id);
    if (it == sources_.end() || WaitForSingleObject(it->second.handle, 0) != WAIT_OBJECT_0) {
      continue;
    }
    auto callback = it->second.callback;
    (*callback)();
  }
}

std::optional<DWORD> Win32Backend::next_timeout() const {
  std::optional<std::chrono::steady_clock::time_point> nearest;
  for (const auto& [id, source] : sources_) {
    if (source.timer && (!nearest || source.due < *nearest)) {
      nearest = source.due;
    }
  }
  if (!nearest) {
    return std::nullopt;
  }
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*nearest - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
}

void Win32Backend::quit(int status) {
  if (!exit_status_ || *exit_status_ == 0) {
    exit_status_ = status;
  }
  if (running_) {
    quitting_ = true;
    // Wakes the loop, and ends a modal loop (a menu, a dialog) that holds it.
    if (modal_depth_ > 0) {
      EndMenu();
      for (const auto& [label, native] : windows_) {
        cancel_questions(*native);
      }
      close_open_dialogs();
    }
    PostMessageW(message_window_, kWakeMessage, 0, 0);
  }
}

void Win32Backend::hold() {
  ++holds_;
}

void Win32Backend::release() {
  if (holds_ > 0) {
    --holds_;
  }
  if (running_) {
    PostMessageW(message_window_, kWakeMessage, 0, 0);
  }
}

SourceId Win32Backend::add_timer(std::chrono::milliseconds delay, SourceCallback fire) {
  SourceId id = ++next_source_;
  LoopSource& source = sources_[id];
  source.timer = true;
  source.due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
  source.callback = std::make_shared<SourceCallback>(std::move(fire));
  return id;
}

SourceId Win32Backend::add_waitable(Waitable waitable, SourceCallback ready) {
  std::size_t handles = std::count_if(sources_.begin(), sources_.end(),
                                      [](const auto& entry) { return !entry.second.timer; });
  if (handles >= kMaxWaitables) {
    fmt::print(stderr,
               "The event loop already waits on {} handles, the most Windows allows in one "
               "wait; this one is refused.\n",
               kMaxWaitables);
    return 0;
  }
  SourceId id = ++next_source_;
  LoopSource& source = sources_[id];
  source.handle = reinterpret_cast<HANDLE>(waitable);
  source.callback = std::make_shared<SourceCallback>(std::move(ready));
  return id;
}

void Win32Backend::remove_source(SourceId id) {
  // The callback may be running now; the copy the loop holds keeps it alive until it returns.
  sources_.erase(id);
}

void Win32Backend::remove_all_sources() {
  // Callbacks dropped here may remove sources of their own: empty the table first.
  auto sources = std::move(sources_);
  sources_.clear();
  sources.clear();
}

void Win32Backend::post(std::function<void()> task) {
  tasks_.push_back(std::move(task));
  if (message_window_ != nullptr) {
    PostMessageW(message_window_, kWakeMessage, 0, 0);
  }
}

void Win32Backend::enter_modal() {
  if (modal_depth_++ == 0 && message_window_ != nullptr) {
    SetTimer(message_window_, kModalTimer, 15, nullptr);
  }
}

void Win32Backend::leave_modal() {
  if (modal_depth_ > 0 && --modal_depth_ == 0 && message_window_ != nullptr) {
    KillTimer(message_window_, kModalTimer);
  }
}

LRESULT CALLBACK Win32Backend::message_procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr || self->message_window_ != hwnd) {
    return DefWindowProcW(hwnd, message, w, l);
  }
  return self->on_message_window(message, w, l);
}

LRESULT Win32Backend::on_message_window(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case kWakeMessage:
      if (w == 1) {
        // Ctrl+C or the console closing: ended through the loop, so the exit handlers run.
        host_->backend_exit_requested();
        quit(0);
      }
      return 0;
    case WM_TIMER:
      if (w == kModalTimer) {
        // A modal loop runs: keep the backend's own sources going from inside it.
        dispatch_due();
      }
      return 0;
    case WM_SETTINGCHANGE:
      if (l != 0 &&
          std::wstring_view(reinterpret_cast<const wchar_t*>(l)) == L"ImmersiveColorSet") {
        update_theme();
      }
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: the system may end the process as soon as every window has
      // returned from this message, so the exit's work (the window state written, the service
      // stopped) is done inside it, not by the loop later.
      if (w != FALSE) {
        host_->backend_exit_requested();
        host_->backend_session_ending();
        quit(0);
      }
      return 0;
    case kTrayMessage:
      on_tray_message(w, l);
      return 0;
    default:
      if (message == taskbar_created_ && taskbar_created_ != 0) {
        // Explorer restarted: every icon must be added again.
        readd_tray_icons();
        return 0;
      }
      return DefWindowProcW(message_window_, message, w, l);
  }
}

}  // namespace webshell::win32
