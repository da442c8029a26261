#pragma once

// A test double of the WebView2 SDK's objects, written against the SDK's own WebView2.h: an
// environment, a controller, a web view and frames, with reference counting and the
// completion handlers and events the SDK calls, around a small page model (the source shown,
// frames with sources of their own, the zoom factor, the scripts added, the messages posted).
// It models what the backend uses; any other method fails loudly with E_NOTIMPL
// (webview2_stubs.h is generated from WebView2.h at build time).

#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webview2_com.h"
#include "webview2_stubs.h"

namespace korvane_test {

// Every method the double was called on but does not model, in order: a test expects none.
std::vector<std::string>& unmodelled_calls();
// Objects of the double alive now: a test ends with none, so nothing leaked or was freed early.
int& live_fakes();

std::string utf8(const wchar_t* text);
std::wstring wide(std::string_view text);

// A reference-counted fake of the interface Stub implements and, through its single line of
// inheritance, of every interface listed (all share one pointer).
template <class Stub, const IID*... Iids>
class Fake : public Stub {
 public:
  Fake() { ++live_fakes(); }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (IsEqualIID(riid, IID_IUnknown) || (IsEqualIID(riid, *Iids) || ...)) {
      *object = static_cast<Stub*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) {
      delete this;
    }
    return left;
  }

 protected:
  virtual ~Fake() { --live_fakes(); }

 private:
  ULONG references_ = 1;
};

// Creates a fake holding one reference, which the returned pointer owns.
template <class T, class... Args>
Microsoft::WRL::ComPtr<T> make_fake(Args&&... args) {
  return webshell::win32::adopt(new T(std::forward<Args>(args)...));
}

// Handlers registered for one event, by token.
template <class Handler>
class Event {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) {
      return E_INVALIDARG;
    }
    token->value = ++next_;
    handlers_.emplace_back(token->value, handler);
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  template <class... Args>
  void fire(Args... args) {
    auto copy = handlers_;  // a handler may remove itself
    for (auto& [token, handler] : copy) {
      handler->Invoke(args...);
    }
  }
  std::size_t size() const { return handlers_.size(); }
  void clear() { handlers_.clear(); }

 private:
  std::vector<std::pair<std::int64_t, Microsoft::WRL::ComPtr<Handler>>> handlers_;
  std::int64_t next_ = 0;
};

class FakeWebView;

class FakeSettings final : public Fake<StubICoreWebView2Settings, &IID_ICoreWebView2Settings> {
 public:
  std::map<std::string, BOOL> values;
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("zoom", v); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("devtools", v); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return set("messages", v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override {
    return set("dialogs", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("status", v); }

 private:
  HRESULT set(const char* name, BOOL value) {
    values[name] = value;
    return S_OK;
  }
};

class FakeFrame final
    : public Fake<StubICoreWebView2Frame2, &IID_ICoreWebView2Frame, &IID_ICoreWebView2Frame2> {
 public:
  explicit FakeFrame(std::string source) : source(std::move(source)) {}
  std::string source;
  std::vector<std::string> posted;  // PostWebMessageAsJson, in order
  Event<ICoreWebView2FrameWebMessageReceivedEventHandler> message_received;
  Event<ICoreWebView2FrameNavigationStartingEventHandler> navigation_starting;
  Event<ICoreWebView2FrameDestroyedEventHandler> destroyed;

  // The frame's document calls chrome.webview.postMessage(text).
  void post_from_page(const std::string& text);
  // The frame navigates; false when a handler cancelled it (the source stays).
  bool navigate(const std::string& url, bool user_initiated = false);
  void destroy();

  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* h,
                         EventRegistrationToken* t) override {
    return message_received.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return message_received.remove(t);
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2FrameNavigationStartingEventHandler* h,
                         EventRegistrationToken* t) override {
    return navigation_starting.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* h,
                                          EventRegistrationToken* t) override {
    return destroyed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_Destroyed(EventRegistrationToken t) override {
    return destroyed.remove(t);
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
};

// What a built-in request was answered with (CreateWebResourceResponse's arguments).
struct FakeResponse final
    : Fake<StubICoreWebView2WebResourceResponse, &IID_ICoreWebView2WebResourceResponse> {
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};

class FakeDownload;

class FakeWebView final : public Fake<StubICoreWebView2_11,
                                      &IID_ICoreWebView2,
                                      &IID_ICoreWebView2_2,
                                      &IID_ICoreWebView2_3,
                                      &IID_ICoreWebView2_4,
                                      &IID_ICoreWebView2_5,
                                      &IID_ICoreWebView2_6,
                                      &IID_ICoreWebView2_7,
                                      &IID_ICoreWebView2_8,
                                      &IID_ICoreWebView2_9,
                                      &IID_ICoreWebView2_10,
                                      &IID_ICoreWebView2_11> {
 public:
  FakeWebView();
  ~FakeWebView() override;

  // The page model.
  std::string source;
  std::vector<std::string> scripts;   // AddScriptToExecuteOnDocumentCreated, in order
  std::vector<std::string> posted;    // PostWebMessageAsJson, in order
  std::vector<std::string> executed;  // ExecuteScript
  std::vector<std::string> filters;   // AddWebResourceRequestedFilter
  std::vector<Microsoft::WRL::ComPtr<FakeFrame>> frames;
  int devtools_opened = 0;
  Microsoft::WRL::ComPtr<FakeSettings> settings;
  class FakeEnvironment* environment = nullptr;

  // What the page or the engine does.
  void post_from_page(const std::string& text);
  FakeFrame& create_frame(const std::string& source);
  // A request for url: the response a WebResourceRequested handler set, if the url matches a
  // filter and a handler answered.
  Microsoft::WRL::ComPtr<FakeResponse> request(const std::string& url);
  // window.open(url), or a link with a target; whether a handler took it (put_Handled).
  bool open_window(const std::string& url, bool user_initiated = false);
  // The page follows a link (a click when user_initiated); whether the navigation went ahead.
  bool follow(const std::string& url, bool user_initiated);
  void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  COREWEBVIEW2_PERMISSION_STATE ask_permission(COREWEBVIEW2_PERMISSION_KIND kind,
                                               const std::string& url);
  // A script dialog of this kind; whether a handler accepted it.
  bool open_dialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind);
  // The page starts a download; the engine would save it at suggested_path.
  Microsoft::WRL::ComPtr<FakeDownload> start_download(const std::string& url,
                                                      const std::wstring& suggested_path);
  // A right click: the engine's menu items by name ("-" a separator), and what is left of them
  // once the handlers have run; handled: a handler said no menu is to be shown.
  struct ContextMenu {
    std::vector<std::string> shown;
    bool handled = false;
  };
  ContextMenu open_context_menu(const std::vector<std::string>& items);
  // Drops every handler, as the engine does when its controller closes.
  void close();

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override;
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override;

#define KORVANE_FAKE_EVENT(Name, Handler)                                                \
  Event<Handler> Name##_event;                                                           \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* h, EventRegistrationToken* t) override { \
    return Name##_event.add(h, t);                                                       \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override {           \
    return Name##_event.remove(t);                                                       \
  }
  KORVANE_FAKE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  KORVANE_FAKE_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler)
  KORVANE_FAKE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  KORVANE_FAKE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  KORVANE_FAKE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  KORVANE_FAKE_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
  KORVANE_FAKE_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  KORVANE_FAKE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  KORVANE_FAKE_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler)
  KORVANE_FAKE_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler)
#undef KORVANE_FAKE_EVENT
};

class FakeController final
    : public Fake<StubICoreWebView2Controller, &IID_ICoreWebView2Controller> {
 public:
  explicit FakeController(Microsoft::WRL::ComPtr<FakeWebView> view) : view(std::move(view)) {}
  Microsoft::WRL::ComPtr<FakeWebView> view;
  double zoom = 1.0;
  std::vector<double> zoom_steps;  // every put_ZoomFactor, in order
  RECT bounds{};
  BOOL visible = FALSE;
  bool closed = false;

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** result) override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override;
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE Close() override;
};

class FakeEnvironment final
    : public Fake<StubICoreWebView2Environment, &IID_ICoreWebView2Environment> {
 public:
  // The controller the next CreateCoreWebView2Controller makes (the test may look into it).
  Microsoft::WRL::ComPtr<FakeController> next;
  // Set to make the next creation fail with this result.
  HRESULT creation_result = S_OK;
  // Completions the engine has not delivered yet: they run when the test says, as the engine's
  // run on a later turn of the message loop.
  std::vector<std::function<void()>> pending;
  void deliver();

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content,
                            int status,
                            LPCWSTR reason,
                            LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override;
};

class FakeDownload final
    : public Fake<StubICoreWebView2DownloadOperation, &IID_ICoreWebView2DownloadOperation> {
 public:
  std::string uri;
  std::wstring result_path;  // where the engine writes, as the shell left it
  bool cancelled = false;
  bool handled = false;
  bool deferred = false;  // the shell took a deferral it has not completed yet
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
  Event<ICoreWebView2StateChangedEventHandler> state_changed;

  // The engine writes the bytes to result_path and reports completion.
  void complete(const std::string& bytes);
  // The engine gives up after writing part of it.
  void interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON why, const std::string& partial_bytes);

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* state) override;
  HRESULT STDMETHODCALLTYPE
  get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* reason) override;
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* h,
                                             EventRegistrationToken* t) override {
    return state_changed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken t) override {
    return state_changed.remove(t);
  }
};

}  // namespace korvane_test
