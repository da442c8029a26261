// One window's WebView2 controller: made inside the window, configured before its first page,
// and the calls the backend makes on it.
#include "webview2_view.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "text_win32.h"
#include "webview2_environment.h"

namespace webshell::win32 {

std::string describe_hresult(HRESULT result) {
  return fmt::format("0x{:08X}: {}", static_cast<unsigned long>(result),
                     error_text(static_cast<unsigned long>(result)));
}

void later(std::function<void()> work, std::chrono::milliseconds delay) {
  static std::map<UINT_PTR, std::function<void()>> waiting;
  UINT wait = static_cast<UINT>(std::max<std::int64_t>(delay.count(), USER_TIMER_MINIMUM));
  UINT_PTR id = SetTimer(nullptr, 0, wait, [](HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    auto node = waiting.extract(timer);
    if (!node.empty()) {
      node.mapped()();
    }
  });
  if (id != 0) {
    waiting.emplace(id, std::move(work));
  }
}

namespace {
constexpr auto kNotReady = "the web view is not ready yet";

Result<> checked(HRESULT result, std::string_view what) {
  if (FAILED(result)) {
    return fail(fmt::format("{} failed ({})", what, describe_hresult(result)));
  }
  return {};
}
}  // namespace

WebView2View::WebView2View(ICoreWebView2Environment* environment,
                           HWND parent,
                           WebView2Options options,
                           WebView2Client& client)
    : environment_(environment),
      parent_(parent),
      options_(std::move(options)),
      client_(client),
      alive_(std::make_shared<WebView2View*>(this)) {
  std::weak_ptr<WebView2View*> alive = alive_;
  auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [alive](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        if (auto self = alive.lock()) {
          (*self)->on_controller(result, controller);
        }
        return S_OK;
      });
  HRESULT started = environment_->CreateCoreWebView2Controller(parent_, done.Get());
  if (FAILED(started)) {
    client_.web_view_ready(fail(describe_engine_failure(started)));
  }
}

WebView2View::~WebView2View() {
  // The engine stops waiting before the view closes.
  drop_waiting_prompts();
  alive_.reset();
  for (auto& [frame, token] : frames_) {
    frame->remove_WebMessageReceived(token);
  }
  if (controller_) {
    controller_->Close();
  }
}

void WebView2View::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    client_.web_view_ready(fail(describe_engine_failure(FAILED(result) ? result : E_POINTER)));
    return;
  }
  controller_ = controller;
  ComPtr<ICoreWebView2> view;
  if (auto got = checked(controller_->get_CoreWebView2(&view), "get_CoreWebView2"); !got) {
    client_.web_view_ready(got);
    return;
  }
  view_ = view;
  // Everything is in place before the first address is asked for, so its document already
  // has the bridge and its requests already meet the shell's rules.
  Result<> configured = configure();
  if (configured) {
    RECT bounds{};
    GetClientRect(parent_, &bounds);
    controller_->put_Bounds(bounds);
    controller_->put_IsVisible(TRUE);
    if (options_.forget_page_storage) {
      configured = forget_page_storage();
    }
    if (configured && !options_.url.empty()) {
      configured = navigate(options_.url);
    }
  }
  if (!configured) {
    view_.Reset();
  }
  client_.web_view_ready(configured);
}

Result<> WebView2View::configure() {
  ComPtr<ICoreWebView2Settings> settings;
  if (auto got = checked(view_->get_Settings(&settings), "get_Settings"); !got) {
    return got;
  }
  // The shell's zoom ladder is the only zoom: no Ctrl+wheel or Ctrl+plus of the engine's own.
  for (auto [result, what] : {
           std::pair{settings->put_IsZoomControlEnabled(FALSE), "put_IsZoomControlEnabled"},
           std::pair{settings->put_AreDevToolsEnabled(options_.devtools ? TRUE : FALSE),
                     "put_AreDevToolsEnabled"},
           std::pair{settings->put_IsWebMessageEnabled(TRUE), "put_IsWebMessageEnabled"},
           // Script dialogs come to ScriptDialogOpening, where the shell answers them.
           std::pair{settings->put_AreDefaultScriptDialogsEnabled(FALSE),
                     "put_AreDefaultScriptDialogsEnabled"},
           std::pair{settings->put_IsStatusBarEnabled(FALSE), "put_IsStatusBarEnabled"},
       }) {
    if (auto ok = checked(result, what); !ok) {
      return ok;
    }
  }
  // What a console on one local service has no use for (docs/windows.md): autofill and saved
  // passwords keep what operators type in the profile, pinch zoom and swipe navigation bypass
  // the shell's zoom ladder and its navigation rules. Every runtime the shell accepts has them.
  ComPtr<ICoreWebView2Settings6> settings6;
  if (auto ok = checked(query(settings.Get(), IID_ICoreWebView2Settings6, settings6),
                        "ICoreWebView2Settings6");
      !ok) {
    return ok;
  }
  for (auto [result, what] : {
           std::pair{settings6->put_IsGeneralAutofillEnabled(FALSE),
                     "put_IsGeneralAutofillEnabled"},
           std::pair{settings6->put_IsPasswordAutosaveEnabled(FALSE),
                     "put_IsPasswordAutosaveEnabled"},
           std::pair{settings6->put_IsPinchZoomEnabled(FALSE), "put_IsPinchZoomEnabled"},
           std::pair{settings6->put_IsSwipeNavigationEnabled(FALSE),
                     "put_IsSwipeNavigationEnabled"},
       }) {
    if (auto ok = checked(result, what); !ok) {
      return ok;
    }
  }
  // SmartScreen would send every address the console visits to a remote service; runtimes
  // older than this setting keep their default.
  ComPtr<ICoreWebView2Settings8> settings8;
  if (SUCCEEDED(query(settings.Get(), IID_ICoreWebView2Settings8, settings8))) {
    if (auto ok = checked(settings8->put_IsReputationCheckingRequired(FALSE),
                          "put_IsReputationCheckingRequired");
        !ok) {
      return ok;
    }
  }
  // The engine's own Print, Reload, Find, history and zoom keys are off; editing and movement
  // keys stay the page's (the setting's documented scope). A runtime without the setting keeps
  // them, and the shell's menu keys still come first through AcceleratorKeyPressed.
  ComPtr<ICoreWebView2Settings3> settings3;
  if (SUCCEEDED(query(settings.Get(), IID_ICoreWebView2Settings3, settings3))) {
    if (auto ok = checked(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE),
                          "put_AreBrowserAcceleratorKeysEnabled");
        !ok) {
      return ok;
    }
  }
  if (auto ok = checked(controller_->put_ZoomFactor(options_.zoom), "put_ZoomFactor"); !ok) {
    return ok;
  }
  for (auto install : {&WebView2View::install_bridge, &WebView2View::install_built_in,
                       &WebView2View::install_navigation, &WebView2View::install_downloads,
                       &WebView2View::install_permissions, &WebView2View::install_context_menu,
                       &WebView2View::install_process_watch, &WebView2View::install_keys,
                       &WebView2View::install_notifications, &WebView2View::install_page_rules}) {
    if (auto ok = (this->*install)(); !ok) {
      return ok;
    }
  }
  return {};
}

Result<> WebView2View::navigate(std::string_view url) {
  if (!view_) {
    return fail(kNotReady);
  }
  if (clearing_) {
    last_address_ = waiting_address_ = std::string(url);
    return {};
  }
  auto asked = checked(view_->Navigate(to_wide(url).c_str()), "Navigate");
  if (asked) {
    last_address_ = std::string(url);
  }
  return asked;
}

Result<> WebView2View::forget_page_storage() {
  // Every runtime the shell accepts has profiles (ICoreWebView2_13, ICoreWebView2Profile2).
  ComPtr<ICoreWebView2_13> view13;
  ComPtr<ICoreWebView2Profile> profile;
  ComPtr<ICoreWebView2Profile2> profile2;
  if (auto ok = checked(query(view_.Get(), IID_ICoreWebView2_13, view13), "ICoreWebView2_13");
      !ok) {
    return ok;
  }
  if (auto ok = checked(view13->get_Profile(&profile), "get_Profile"); !ok) {
    return ok;
  }
  if (auto ok = checked(query(profile.Get(), IID_ICoreWebView2Profile2, profile2),
                        "ICoreWebView2Profile2");
      !ok) {
    return ok;
  }
  std::weak_ptr<WebView2View*> alive = alive_;
  auto done = make_handler<ICoreWebView2ClearBrowsingDataCompletedHandler>(
      IID_ICoreWebView2ClearBrowsingDataCompletedHandler, [alive](HRESULT) -> HRESULT {
        // A failed clear leaves old storage behind and nothing else: the page loads anyway.
        if (auto self = alive.lock()) {
          (*self)->clearing_ = false;
          if (auto address = std::exchange((*self)->waiting_address_, {}); !address.empty()) {
            (void)(*self)->navigate(address);
          }
        }
        return S_OK;
      });
  clearing_ = true;
  if (FAILED(profile2->ClearBrowsingData(COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_DOM_STORAGE,
                                         done.Get()))) {
    clearing_ = false;
  }
  return {};
}

Result<std::string> WebView2View::url() const {
  if (!view_) {
    return fail(kNotReady);
  }
  CoTaskString source;
  if (auto ok = checked(view_->get_Source(source.put()), "get_Source"); !ok) {
    return std::unexpected(ok.error());
  }
  return to_utf8(source.get());
}

Result<> WebView2View::evaluate_script(std::string_view script) {
  if (!view_) {
    return fail(kNotReady);
  }
  return checked(view_->ExecuteScript(to_wide(script).c_str(), nullptr), "ExecuteScript");
}

// A script's document.execCommand has no user activation, and the page may refuse it (paste
// always is); an editing command carried by a key event from the engine's input path is the
// user's own, as the page's Ctrl+C would be. The event carries no key of its own, so the page
// sees no keys it did not get.
Result<> WebView2View::edit(std::string_view command) {
  if (!view_) {
    return fail(kNotReady);
  }
  auto ignored = make_handler<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler>(
      IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
      [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });
  std::string down = R"({"type":"rawKeyDown","commands":[")" + std::string(command) + R"("]})";
  for (const std::string& parameters : {down, std::string(R"({"type":"keyUp"})")}) {
    if (auto ok =
            checked(view_->CallDevToolsProtocolMethod(L"Input.dispatchKeyEvent",
                                                      to_wide(parameters).c_str(), ignored.Get()),
                    "CallDevToolsProtocolMethod");
        !ok) {
      return ok;
    }
  }
  return {};
}

Result<> WebView2View::set_zoom(double factor) {
  if (!controller_) {
    return fail(kNotReady);
  }
  options_.zoom = factor;
  return checked(controller_->put_ZoomFactor(factor), "put_ZoomFactor");
}

Result<> WebView2View::set_bounds(RECT bounds) {
  if (!controller_) {
    return {};  // the controller takes the window's size when it is made
  }
  return checked(controller_->put_Bounds(bounds), "put_Bounds");
}

Result<> WebView2View::set_visible(bool visible) {
  if (!controller_) {
    return fail(kNotReady);
  }
  return checked(controller_->put_IsVisible(visible ? TRUE : FALSE), "put_IsVisible");
}

void WebView2View::parent_moved() {
  if (controller_) {
    controller_->NotifyParentWindowPositionChanged();
  }
}

namespace {
// The window message a key event stands for; releases too, since Alt and F10 open the menu
// when they are released.
UINT window_message_of(COREWEBVIEW2_KEY_EVENT_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN:
      return WM_SYSKEYDOWN;
    case COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP:
      return WM_KEYUP;
    case COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP:
      return WM_SYSKEYUP;
    default:
      return WM_KEYDOWN;
  }
}
}  // namespace

// A focused page takes the keyboard into the engine's process: the window's loop never sees
// the keys, so the menu's accelerators and menu keys are offered them here. The event is
// input-synchronous (the browser waits for the answer), so the client only decides; what a key runs
// is posted.
Result<> WebView2View::install_keys() {
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto pressed = make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
      [alive](ICoreWebView2Controller*,
              ICoreWebView2AcceleratorKeyPressedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        COREWEBVIEW2_KEY_EVENT_KIND kind{};
        UINT key = 0;
        INT lparam = 0;
        if (!self || FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key)) ||
            FAILED(args->get_KeyEventLParam(&lparam))) {
          return S_OK;
        }
        MSG message{};
        message.hwnd = (*self)->parent_;
        message.message = window_message_of(kind);
        message.wParam = key;
        message.lParam = lparam;
        if ((*self)->client_.web_view_key(message)) {
          args->put_Handled(TRUE);
        }
        return S_OK;
      });
  if (HRESULT added = controller_->add_AcceleratorKeyPressed(pressed.Get(), &token);
      FAILED(added)) {
    return fail("add_AcceleratorKeyPressed failed (" + describe_hresult(added) + ")");
  }
  // Tab from the page's last element (Shift+Tab from its first) asks where the keys go next.
  // The engine's default looks for the next tab stop among the window's child windows, its own
  // among them, where an operator would be left typing into nothing; the window has no control
  // of its own, so the keys stay in the page, at its first element (its last for Shift+Tab), as
  // in a browser window without its own controls. The focus is moved once the event returned.
  auto leaving = make_handler<ICoreWebView2MoveFocusRequestedEventHandler>(
      IID_ICoreWebView2MoveFocusRequestedEventHandler,
      [alive](ICoreWebView2Controller*, ICoreWebView2MoveFocusRequestedEventArgs* args) -> HRESULT {
        COREWEBVIEW2_MOVE_FOCUS_REASON reason{};
        if (FAILED(args->get_Reason(&reason))) {
          return S_OK;
        }
        args->put_Handled(TRUE);
        later([alive, reason] {
          if (auto self = alive.lock(); self && (*self)->controller_) {
            (*self)->controller_->MoveFocus(reason);
          }
        });
        return S_OK;
      });
  if (HRESULT added = controller_->add_MoveFocusRequested(leaving.Get(), &token); FAILED(added)) {
    return fail("add_MoveFocusRequested failed (" + describe_hresult(added) + ")");
  }
  return {};
}

void WebView2View::focus() {
  if (controller_) {
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

Result<> WebView2View::open_devtools() {
  if (!view_) {
    return fail(kNotReady);
  }
  if (!options_.devtools) {
    return fail("developer tools are available only when the shell is started with --devtools");
  }
  return checked(view_->OpenDevToolsWindow(), "OpenDevToolsWindow");
}

}  // namespace webshell::win32
