#pragma once

// A test double of the WebView2 SDK's objects, written against the SDK's own WebView2.h: an
// environment, a controller, a web view and frames, with reference counting and the
// completion handlers and events the SDK calls, around a small page model (the source shown,
// frames with sources of their own, the zoom factor, the scripts added, the messages posted).
// It models what the backend uses; any other method fails loudly with E_NOTIMPL
// (webview2_stubs.h is generated from WebView2.h at build time).
//
// It keeps the runtime's documented rules, so that it is as hard on the shell as the runtime:
// - "All callbacks occur on that thread [the UI thread with a message pump]" and "callbacks
//   ... run serially" (learn.microsoft.com, webview2/concepts/threading-model): completions
//   and the events a call causes are posted to the thread's message loop and run on a later
//   turn of it, never inside the call (post_later, run_posted).
// - A creation can be held back and released later, or fail with any HRESULT (FakeRuntime).
// - A runtime older than an interface does not answer QueryInterface for it: each interface
//   the shell asks for carries the SDK version that introduced it ("Applies to ... Introduced"
//   in the Win32 reference), and runtime builds are numbered as those versions' third part.
// - "BrowserProcessExited: the WebView automatically moves to the Closed state. The app has to
//   recreate a new WebView" (COREWEBVIEW2_PROCESS_FAILED_KIND): ending the browser process
//   closes every view of the environment; a closed controller or view, and an environment
//   whose browser process is gone, answer HRESULT_FROM_WIN32(ERROR_INVALID_STATE), as the
//   reference says of calls after ICoreWebView2Controller::Close.

#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// A string handed to the caller, who frees it with CoTaskMemFree, as the SDK's are.
HRESULT give(const std::string& text, LPWSTR* out);

class FakeEnvironment;

// What a document's prompt() does once the scripts the host added have run in it. The double
// runs no JavaScript: a test names, by a script's exact text, what that script does to a
// prompt() call (PromptScript), and the double applies it in every document the script ran in.
struct PagePrompt {
  std::string message;              // what the engine's dialog is given
  std::string given;                // its default text
  std::vector<std::string> posted;  // chrome.webview.postMessage(text) first, in order
};
using PromptScript = std::function<void(PagePrompt&)>;

// When the document's messages reach the host, against the engine's dialog: the SDK promises
// no order between a frame's WebMessageReceived and the view's ScriptDialogOpening.
enum class MessageOrder { kBeforeDialog, kAfterDialog, kNever };

// What a page's prompt() read: filled in once the engine has the outcome (when the handlers
// returned without a deferral, or when the deferral was completed).
struct FakePromptOutcome {
  bool settled = false;
  std::optional<std::string> answer;  // nothing: null
};

// The runtime the double stands for; a test sets it up before anything is created
// (reset_runtime() gives the defaults: a current runtime that answers at once).
struct FakeRuntime {
  // The installed runtime's version, as GetAvailableCoreWebView2BrowserVersionString gives it;
  // empty: none installed. By default as new as the pinned SDK, so it has all the SDK has.
  std::string version = "155.0.4314.35";
  // What the next environment and controller creations complete with.
  HRESULT environment_result = S_OK;
  HRESULT controller_result = S_OK;
  // Held creations complete only when release_held() posts them.
  bool hold_environment = false;
  bool hold_controllers = false;
  std::vector<std::function<void()>> held;
  // Every environment made and not yet freed.
  std::vector<FakeEnvironment*> environments;
  // Told what the engine did, one line each ("controller 2 created", "navigate 2 <url>").
  std::function<void(const std::string&)> log;
  int controllers_made = 0;
  // What the scripts the host adds to documents do to a page's prompt(), by the script's text.
  std::map<std::string, PromptScript> prompt_scripts;

  void release_held();
};
FakeRuntime& runtime();
void reset_runtime();
void note(const std::string& line);

// The build number of a version ("130.0.2849.39" -> 2849); 0 when it has none.
int build_of(std::string_view version);
// Whether the runtime answers QueryInterface for riid.
bool interface_available(REFIID riid);

// Posts work to this thread's message loop, as the runtime delivers its callbacks.
void post_later(std::function<void()> work);
// Pumps this thread's messages until everything the double has posted has run.
void run_posted();

// CreateCoreWebView2EnvironmentWithOptions of the double: its completion is posted (or held,
// or fails as the runtime says); the built-in schemes of options4 are read only by a runtime
// that knows them.
HRESULT create_environment(const std::wstring& user_data,
                           ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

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
    if (!interface_available(riid)) {
      *object = nullptr;
      return E_NOINTERFACE;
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

// A deferral the host took on an event's arguments: the engine goes on once it is completed,
// which "should only be run once for each deferral taken" (ICoreWebView2Deferral::Complete); a
// second completion is logged as unsafe.
class FakeDeferral final : public Fake<StubICoreWebView2Deferral, &IID_ICoreWebView2Deferral> {
 public:
  explicit FakeDeferral(std::function<void()> done) : done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override;

 private:
  std::function<void()> done_;
  bool completed_ = false;
};

class FakeSettings final : public Fake<StubICoreWebView2Settings8,
                                       &IID_ICoreWebView2Settings,
                                       &IID_ICoreWebView2Settings2,
                                       &IID_ICoreWebView2Settings3,
                                       &IID_ICoreWebView2Settings4,
                                       &IID_ICoreWebView2Settings5,
                                       &IID_ICoreWebView2Settings6,
                                       &IID_ICoreWebView2Settings7,
                                       &IID_ICoreWebView2Settings8> {
 public:
  std::map<std::string, BOOL> values;
  HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL v) override {
    return set("autofill", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL v) override {
    return set("passwords", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) override { return set("pinch", v); }
  HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL v) override {
    return set("swipe", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsReputationCheckingRequired(BOOL v) override {
    return set("reputation", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("zoom", v); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("devtools", v); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return set("messages", v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override {
    return set("dialogs", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("status", v); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    return set("browser-keys", v);
  }

 private:
  HRESULT set(const char* name, BOOL value) {
    values[name] = value;
    return S_OK;
  }
};

class FakeFrame final : public Fake<StubICoreWebView2Frame7,
                                    &IID_ICoreWebView2Frame,
                                    &IID_ICoreWebView2Frame2,
                                    &IID_ICoreWebView2Frame3,
                                    &IID_ICoreWebView2Frame4,
                                    &IID_ICoreWebView2Frame5,
                                    &IID_ICoreWebView2Frame6,
                                    &IID_ICoreWebView2Frame7> {
 public:
  explicit FakeFrame(std::string source) : source(std::move(source)) {}
  std::string source;
  FakeWebView* view = nullptr;  // the view whose page holds it; nullptr once it has gone
  // The scripts of AddScriptToExecuteOnDocumentCreated that ran in its document: the view's,
  // as they stood when the document was made, "to all future top level document and child
  // frame navigations". A frame that shows no address (about:blank, a new empty frame) had
  // no navigation, and the SDK does not promise them there: none ran.
  std::vector<std::string> document_scripts;
  void load_document();
  std::vector<std::string> posted;  // PostWebMessageAsJson, in order
  Event<ICoreWebView2FrameWebMessageReceivedEventHandler> message_received;
  Event<ICoreWebView2FrameNavigationStartingEventHandler> navigation_starting;
  Event<ICoreWebView2FrameDestroyedEventHandler> destroyed;
  // Frames of this frame (nested iframes), and the handlers of its own FrameCreated.
  std::vector<Microsoft::WRL::ComPtr<FakeFrame>> children;
  Event<ICoreWebView2FrameChildFrameCreatedEventHandler> child_created;

  // The frame's document adds an iframe. "WebView2 does not track any nested iframes by
  // default": the runtime raises this frame's FrameCreated (ICoreWebView2Frame7) for it only
  // while the event has a handler, and a frame it does not track raises nothing at all, so no
  // handler can judge its navigations (they go ahead).
  FakeFrame& create_frame(const std::string& source);
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameChildFrameCreatedEventHandler* h,
                                             EventRegistrationToken* t) override {
    return child_created.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken t) override {
    return child_created.remove(t);
  }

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

// The profile: what was cleared, and when (ClearBrowsingData completes on a later turn).
class FakeProfile final : public Fake<StubICoreWebView2Profile2,
                                      &IID_ICoreWebView2Profile,
                                      &IID_ICoreWebView2Profile2> {
 public:
  std::vector<COREWEBVIEW2_BROWSING_DATA_KINDS> cleared;
  int number = 0;  // its view's, for the log
  HRESULT STDMETHODCALLTYPE
  ClearBrowsingData(COREWEBVIEW2_BROWSING_DATA_KINDS kinds,
                    ICoreWebView2ClearBrowsingDataCompletedHandler* handler) override;
};

class FakeWebView final : public Fake<StubICoreWebView2_24,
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
                                      &IID_ICoreWebView2_11,
                                      &IID_ICoreWebView2_12,
                                      &IID_ICoreWebView2_13,
                                      &IID_ICoreWebView2_14,
                                      &IID_ICoreWebView2_15,
                                      &IID_ICoreWebView2_16,
                                      &IID_ICoreWebView2_17,
                                      &IID_ICoreWebView2_18,
                                      &IID_ICoreWebView2_19,
                                      &IID_ICoreWebView2_20,
                                      &IID_ICoreWebView2_21,
                                      &IID_ICoreWebView2_22,
                                      &IID_ICoreWebView2_23,
                                      &IID_ICoreWebView2_24> {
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
  Microsoft::WRL::ComPtr<FakeProfile> profile;
  FakeEnvironment* environment = nullptr;
  int number = 0;       // the controller's, in the order they were made (for the log)
  bool closed = false;  // its controller closed: every call answers ERROR_INVALID_STATE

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
  // A page asks for a permission: the state the handlers answered; saved: whether the answer
  // would be kept in the profile for later runs.
  COREWEBVIEW2_PERMISSION_STATE ask_permission(COREWEBVIEW2_PERMISSION_KIND kind,
                                               const std::string& url,
                                               bool* saved = nullptr);
  // A script dialog of this kind, without a message; whether a handler accepted it.
  bool open_dialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind);
  // (fake_webview2_pages.cpp) The document of frame (the top page's when nullptr) calls
  // prompt(message, given): the scripts that ran in it have their say (PromptScript), then
  // what it posts goes through its own channel and the engine raises ScriptDialogOpening
  // (Uri the top page's: the reference does not say a frame's address is given), each on a
  // later turn of the loop, the messages before or after the dialog as order says. The page
  // waits until the handlers return, or until a deferral they took is completed; the outcome
  // is logged "prompt N <message>: <answer>" or "...: null".
  std::shared_ptr<FakePromptOutcome> prompt(FakeFrame* frame,
                                            const std::string& message,
                                            const std::string& given,
                                            MessageOrder order = MessageOrder::kBeforeDialog);
  std::vector<std::string> document_scripts;  // the scripts that ran in the top document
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
  // The page shows a notification (new Notification): whether the engine's own UI shows it (no
  // handler set Handled); closed: the host reported it closed to the page. A host's report on
  // a notification it has not taken (Handled) fails with ERROR_INVALID_STATE, as the SDK says.
  bool notify(const std::string& sender_origin, bool* closed = nullptr);
  // Drops every handler, as the engine does when its controller closes.
  void close();
  // The navigation's start, commit and completion, each on a later turn of the loop.
  void navigate_later(const std::string& url);

  // (fake_webview2_pages.cpp) A new document commits: ContentLoading, before any of its
  // scripts run. A change within the document (a fragment, history.pushState) raises none.
  void commit();
  void change_within_document(const std::string& url);
  // A frame's request for url met an HTTP authentication challenge; whether a handler
  // cancelled it. "If the host doesn't set the Cancel property to true or set either UserName
  // or Password ... WebView2 will show the default authentication challenge dialog prompt"
  // (ICoreWebView2_10): the box the shell must never let come is logged as "unsafe".
  bool authenticate(const std::string& url);
  // The page's process stops answering: ProcessFailed (RENDER_PROCESS_UNRESPONSIVE) from the
  // loop, and again at each report_hang() while it stays so ("will run every few seconds until
  // the process becomes responsive again"); no script runs in it, so ExecuteScript completes
  // only once it answers again (answer_again()). No report says that it answers again.
  void hang();
  void report_hang();
  void answer_again();
  bool hung = false;
  std::vector<std::function<void()>> held_scripts;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** profile) override;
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
  // A DevTools protocol call: logged "devtools N <method> <parameters>"; its completion comes
  // on a later turn of the loop.
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR method,
      LPCWSTR parameters,
      ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* done) override;
  std::vector<std::string> devtools_calls;  // "<method> <parameters>", in order

#define KORVANE_FAKE_EVENT(Name, Handler)                                                \
  Event<Handler> Name##_event;                                                           \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* h, EventRegistrationToken* t) override { \
    return closed ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : Name##_event.add(h, t);    \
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
  KORVANE_FAKE_EVENT(NotificationReceived, ICoreWebView2NotificationReceivedEventHandler)
  KORVANE_FAKE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  KORVANE_FAKE_EVENT(BasicAuthenticationRequested,
                     ICoreWebView2BasicAuthenticationRequestedEventHandler)
#undef KORVANE_FAKE_EVENT
};

class FakeController final
    : public Fake<StubICoreWebView2Controller, &IID_ICoreWebView2Controller> {
 public:
  explicit FakeController(Microsoft::WRL::ComPtr<FakeWebView> view) : view(std::move(view)) {}
  ~FakeController() override;
  Microsoft::WRL::ComPtr<FakeWebView> view;
  double zoom = 1.0;
  std::vector<double> zoom_steps;  // every put_ZoomFactor, in order
  RECT bounds{};
  BOOL visible = FALSE;
  bool closed = false;
  HWND parent = nullptr;       // the host's window it was made in
  HWND page_window = nullptr;  // the engine's child window, which MoveFocus gives the focus

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** result) override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override;
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  int focused = 0;  // MoveFocus calls
  Event<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_key;
  HRESULT STDMETHODCALLTYPE
  add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                            EventRegistrationToken* t) override {
    return closed ? kClosed : accelerator_key.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override {
    return accelerator_key.remove(t);
  }
  // A key pressed while this controller has focus, as the runtime delivers it: the key goes to
  // the browser process, never to the parent window's queue; the host hears it on a later turn
  // of its loop through AcceleratorKeyPressed, with the modifiers down in its keyboard state,
  // and the page gets it unless a handler said Handled. The press is the whole sequence: each
  // modifier down (Ctrl, Shift, Alt), the key down and up, the modifiers up in reverse; each
  // event is raised where the runtime raises it (Ctrl or Alt held, a key that types no
  // character, Escape; never Shift), as KEY_DOWN/KEY_UP, or SYSTEM_KEY_DOWN/SYSTEM_KEY_UP for
  // F10 and for keys with Alt held and Ctrl not (Alt's own release is a system key only when no
  // other key went down with it), as the window messages WM_SYSKEYDOWN/WM_SYSKEYUP would be.
  // The handler is an input-synchronous call: a window made or a message loop run inside it is
  // logged as "unsafe ...". Logged for the key (the down or up of the key itself, not of its
  // modifiers): "key N <name> handled", "key N <name> to the page", or "key N <name> to the
  // browser" (a browser key while those are enabled).
  void press_key(UINT virtual_key, bool control, bool shift, bool alt, const std::string& name);
  // (fake_webview2_pages.cpp) Tab pressed on the page's last element (Shift+Tab on its first:
  // backwards) while this controller has the focus: the runtime raises MoveFocusRequested
  // (NEXT or PREVIOUS) from the loop, and unless a handler set Handled, "the default action is
  // to try to find the next tab stop child window in the app and try to move focus to that
  // window. If no other window exists to move focus, focus is cycled within the web content"
  // (ICoreWebView2MoveFocusRequestedEventArgs::get_Handled). Logged "tab N left the page:
  // handled", "...: the keys went to a window of the host" or "...: cycled within the page".
  void tab_out(bool backwards);
  Event<ICoreWebView2MoveFocusRequestedEventHandler> move_focus_requested;
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return closed ? kClosed : move_focus_requested.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken t) override {
    return move_focus_requested.remove(t);
  }

 private:
  static constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
};

// The controller whose page has the keyboard: the last one given it by MoveFocus, while the
// host has not focused a window of its own since and the controller is open; nullptr when none.
FakeController* focused_controller();

// Fires an engine event whose handler the host must keep free of anything modal: a window
// made, a message taken from the queue (a dialog's or a menu's loop) or the desktop's opener run
// inside it is logged "unsafe: ... inside <event>".
void watch_engine_event(const std::string& event, const std::function<void()>& fire);

// The desktop's opener was asked to open what (the address or document), logged "desktop
// opened <what>"; inside an event the host must not block, it is logged as unsafe.
void opened_on_desktop(const std::string& what);

class FakeEnvironment final
    : public Fake<StubICoreWebView2Environment, &IID_ICoreWebView2Environment> {
 public:
  // The controller the next CreateCoreWebView2Controller makes (the test may look into it).
  Microsoft::WRL::ComPtr<FakeController> next;
  FakeEnvironment();
  ~FakeEnvironment() override;
  // Set to make the next creation fail with this result (as FakeRuntime::controller_result).
  HRESULT creation_result = S_OK;
  std::wstring user_data;
  std::vector<std::string> schemes;  // the custom schemes the runtime registered
  // Every controller made from it.
  std::vector<Microsoft::WRL::ComPtr<FakeController>> controllers;
  bool browser_ended = false;
  // The browser process ends: every view is closed and hears ProcessFailed (BROWSER_PROCESS_
  // EXITED) on a later turn of the loop; nothing more can be made from this environment.
  void end_browser_process();
  // A page process of every open view fails with this kind, from the loop.
  void fail_pages(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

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
  // The engine has taken DownloadStarting's outcome (when the handler returned, or with a
  // deferral when it was completed); what the arguments are told afterwards is ignored and
  // logged as unsafe.
  bool settled = false;
  int view = 0;  // the view's number, for the log
  // Takes the outcome: "download N <url> cancelled" or "download N <url> saving to <path>".
  void settle();
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
  Event<ICoreWebView2StateChangedEventHandler> state_changed;

  // The engine writes the bytes to result_path and reports completion.
  void complete(const std::string& bytes);
  // The engine gives up after writing part of it.
  void interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON why, const std::string& partial_bytes);
  // (fake_webview2_pages.cpp) The engine has written part of it and goes on.
  void write(const std::string& partial_bytes);
  // Cancel: the download ends as the user's cancellation on a later turn of the loop
  // (StateChanged, INTERRUPTED, USER_CANCELED), leaving what it wrote for the host to remove.
  HRESULT STDMETHODCALLTYPE Cancel() override;
  int cancels = 0;
  bool stalled = false;  // a browser process too busy to answer: Cancel changes nothing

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
