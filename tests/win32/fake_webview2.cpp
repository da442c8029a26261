#include "fake_webview2.h"

#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <utility>

namespace korvane_test {

using Microsoft::WRL::ComPtr;

// Reports an unmodelled call in three places: on stderr for a person reading the run, in
// unmodelled_calls() for a test to assert on, and in the log through note(). It then returns
// E_NOTIMPL, so the calling code sees a failure it must handle.
HRESULT not_implemented(const char* method) {
  std::fprintf(stderr, "fake WebView2: %s is not modelled (E_NOTIMPL)\n", method);
  unmodelled_calls().emplace_back(method);
  note(std::string("unmodelled ") + method);
  return E_NOTIMPL;
}

std::vector<std::string>& unmodelled_calls() {
  // A function-local static exists from its first use, whatever order static initialisation runs
  // in. reset_runtime does not touch it, so entries pile up across the tests of one process unless
  // a caller clears them.
  static std::vector<std::string> calls;
  return calls;
}

int& live_fakes() {
  // Returned by reference so callers can change the count; nothing in this file reads or writes
  // it.
  static int count = 0;
  return count;
}

std::string utf8(const wchar_t* text) {
  // Null and empty input both give an empty string without calling the converter.
  if (text == nullptr || *text == L'\0') {
    return {};
  }
  // With a length of -1 the converter counts the terminator. For L"ab" size is 3, so the string
  // gets 2 characters, and the second call writes the terminator into the string's own trailing
  // null slot.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  // An empty view gives an empty string; the converter is not asked about zero bytes.
  if (text.empty()) {
    return {};
  }
  // The explicit length means no terminator is counted and the view need not be null-terminated,
  // so size is exactly the number of wide characters: the two-byte UTF-8 "é" gives 1.
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// ---- The runtime and its message loop ----

FakeRuntime& runtime() {
  // One FakeRuntime per process, shared by every environment, controller and view here; tests
  // configure it before the shell creates anything.
  static FakeRuntime state;
  return state;
}

// Puts every setting back to its default but keeps the environment list. Live FakeEnvironment
// objects add themselves in their constructor and erase themselves in their destructor, and
// view_in searches the list, so losing it would hide environments that still exist.
void reset_runtime() {
  auto environments = runtime().environments;
  runtime() = FakeRuntime{};
  runtime().environments = std::move(environments);
}

void note(const std::string& line) {
  // The sink is optional; with none set the line is dropped and only the recorded fields remain.
  if (runtime().log) {
    runtime().log(line);
  }
}

void FakeRuntime::release_held() {
  // Moving the list out and clearing it leaves held empty for certain before anything is posted.
  // Each completion is posted rather than run, so the held ones still run on later loop turns, in
  // the order they were held.
  auto now = std::move(held);
  held.clear();
  for (auto& completion : now) {
    post_later(std::move(completion));
  }
}

int build_of(std::string_view version) {
  // major.minor.build.patch
  std::size_t first = version.find('.');
  // With no first dot, second stays npos, so the single check below covers both missing dots.
  std::size_t second = first == std::string_view::npos ? first : version.find('.', first + 1);
  if (second == std::string_view::npos) {
    return 0;
  }
  return std::atoi(std::string(version.substr(second + 1)).c_str());
}

// A listed interface is available only when the configured build is at least the build in its
// entry. Any interface not in the table is always available. A version that build_of reads as 0
// makes every listed interface missing, so the shell's fallbacks for older runtimes can be tested
// by choosing the version.
bool interface_available(REFIID riid) {
  // The SDK version that introduced each interface the shell asks for (the Win32 reference's
  // "Applies to ... Introduced"); the runtime of the same build number is the first to have it.
  static const std::pair<const IID*, int> introduced[] = {
      {&IID_ICoreWebView2_4, 902},         {&IID_ICoreWebView2Settings4, 902},
      {&IID_ICoreWebView2Frame2, 1108},    {&IID_ICoreWebView2_11, 1185},
      {&IID_ICoreWebView2_13, 1245},       {&IID_ICoreWebView2Profile2, 1518},
      {&IID_ICoreWebView2Settings6, 1185}, {&IID_ICoreWebView2EnvironmentOptions4, 1587},
      {&IID_ICoreWebView2Settings8, 1722}, {&IID_ICoreWebView2Settings3, 864},
      {&IID_ICoreWebView2Frame7, 3240},    {&IID_ICoreWebView2_24, 2739},
      {&IID_ICoreWebView2_10, 1150},
  };
  // Read from runtime() on every call, so a test that changes the version changes the answers at
  // once.
  int build = build_of(runtime().version);
  for (auto [iid, first] : introduced) {
    if (IsEqualIID(riid, *iid)) {
      return build >= first;
    }
  }
  // Interfaces the table does not list are treated as present in every build.
  return true;
}

namespace {
// A private message id in the application range. One is posted for each queued piece of work and
// handled only by loop_window_proc.
constexpr UINT kRunPosted = WM_APP + 0x2b;
// A FIFO shared by post_later, loop_window_proc and run_posted; the front is always the oldest
// unrun work.
std::deque<std::function<void()>>& posted_work() {
  static std::deque<std::function<void()>> work;
  return work;
}

// Each kRunPosted message runs the oldest queued item rather than one tied to that message, so
// work runs in posting order. A message that finds the queue empty does nothing.
LRESULT CALLBACK loop_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunPosted) {
    // One piece of work per message: each callback runs on a turn of its own.
    if (!posted_work().empty()) {
      // The item is moved out and popped before it runs. Work it posts is queued behind everything
      // else, and the item being run is never disturbed.
      auto work = std::move(posted_work().front());
      posted_work().pop_front();
      work();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Created once, on first use. The window belongs to the thread that first calls this, and only
// that thread's GetMessage or PeekMessage receives kRunPosted, so posting and pumping must happen
// on that thread. Its parent HWND_MESSAGE makes it a message-only window that is never shown.
HWND loop_window() {
  static HWND window = [] {
    WNDCLASSW type{};
    type.lpfnWndProc = loop_window_proc;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"KorvaneFakeWebView2Loop";
    RegisterClassW(&type);
    return CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           type.hInstance, nullptr);
  }();
  return window;
}
}  // namespace

void post_later(std::function<void()> work) {
  // The work is queued before the message is posted, so the message can never be dispatched ahead
  // of its work.
  posted_work().push_back(std::move(work));
  PostMessageW(loop_window(), kRunPosted, 0, 0);
}

// Pumps the thread's queue until posted_work is empty, so work that posts more work also runs
// before this returns. GetMessageW blocks while work remains but no message has arrived yet. The
// second loop then drains, without blocking, whatever else is already queued.
void run_posted() {
  MSG message;
  while (!posted_work().empty()) {
    // GetMessageW gives 0 for WM_QUIT and -1 on error. Either way any remaining work stays queued
    // for a later call.
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
      return;
    }
    // Every message is dispatched, not only kRunPosted, so the shell's own window messages are
    // handled between the fake's callbacks as they would be in a real loop.
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Whatever else the loop has queued (the shell's own posts) runs too.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

namespace {
// The result every closed view or controller method returns here, and what controller creation
// returns once the browser process has ended.
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Whether COM is still initialised on this thread: the engine's objects are released before
// it is uninitialised, or the release reaches a runtime that is already gone.
void check_com_alive(const char* what) {
  // CoGetApartmentType reports CO_E_NOTINITIALIZED when the calling thread has no COM apartment.
  // The case is only logged, not failed, so a test can look for the line.
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED) {
    note(std::string(what) + " released after COM was uninitialised");
  }
}

}  // namespace

// Copies the text into CoTaskMemAlloc memory that the caller owns and frees with CoTaskMemFree, as
// COM out-strings require. A null out gives E_POINTER, and empty text gives a lone terminator.
HRESULT give(const std::string& text, LPWSTR* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  std::wstring w = wide(text);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::copy(w.begin(), w.end(), *out);
  (*out)[w.size()] = L'\0';
  return S_OK;
}

namespace {

// AddRefs before handing the object out, so the caller owns one reference and must release it; the
// fake keeps its own through its ComPtr. A null out gives E_POINTER and takes no reference.
template <class Interface>
HRESULT hand_out(Interface* object, Interface** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  object->AddRef();
  *out = object;
  return S_OK;
}

// Arguments for WebMessageReceived, raised by both views and frames. Each getter hands out a fresh
// copy, so the handler frees each string it asks for.
class MessageArgs final : public Fake<StubICoreWebView2WebMessageReceivedEventArgs,
                                      &IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return give(source_, source); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    return give(text_, text);
  }

 private:
  std::string source_;
  std::string text_;
};

// Holds its own reference to the frame, so the frame outlives the event even if the handler keeps
// the args.
class FrameCreatedArgs final
    : public Fake<StubICoreWebView2FrameCreatedEventArgs, &IID_ICoreWebView2FrameCreatedEventArgs> {
 public:
  explicit FrameCreatedArgs(FakeFrame* frame) : frame_(frame) {}
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** frame) override {
    return hand_out<ICoreWebView2Frame>(frame_.Get(), frame);
  }

 private:
  ComPtr<FakeFrame> frame_;
};

// cancel is public so navigate and follow can read the handler's answer after firing; it stays
// FALSE unless a handler puts TRUE.
class NavigationArgs final : public Fake<StubICoreWebView2NavigationStartingEventArgs,
                                         &IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::string uri, bool user_initiated)
      : uri_(std::move(uri)), user_initiated_(user_initiated) {}
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = user_initiated_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }

 private:
  std::string uri_;
  bool user_initiated_;
};

// Arguments for NewWindowRequested. open_window reads handled after the handlers have run, and
// FALSE means no handler took the window.
class NewWindowArgs final : public Fake<StubICoreWebView2NewWindowRequestedEventArgs,
                                        &IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::string uri, bool user_initiated)
      : uri_(std::move(uri)), user_initiated_(user_initiated) {}
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = user_initiated_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }

 private:
  std::string uri_;
  bool user_initiated_;
};

// A name of "-" makes the item a separator, and any other name a command. The name is public and
// const so open_context_menu can report which items the handlers left.
class MenuItem final
    : public Fake<StubICoreWebView2ContextMenuItem, &IID_ICoreWebView2ContextMenuItem> {
 public:
  explicit MenuItem(std::string name) : name(std::move(name)) {}
  const std::string name;
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override { return give(name, value); }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* value) override {
    *value = name == "-" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                         : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    return S_OK;
  }
};

// The collection the handlers edit in place. RemoveValueAtIndex shifts later items down, so
// removing index 0 twice from a, b, c leaves only c. An index at or past the count gives
// E_INVALIDARG and changes nothing.
class MenuItems final : public Fake<StubICoreWebView2ContextMenuItemCollection,
                                    &IID_ICoreWebView2ContextMenuItemCollection> {
 public:
  std::vector<ComPtr<MenuItem>> items;
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* value) override {
    *value = static_cast<UINT32>(items.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index,
                                            ICoreWebView2ContextMenuItem** value) override {
    if (index >= items.size()) {
      return E_INVALIDARG;
    }
    return hand_out<ICoreWebView2ContextMenuItem>(items[index].Get(), value);
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
    if (index >= items.size()) {
      return E_INVALIDARG;
    }
    items.erase(items.begin() + index);
    return S_OK;
  }
};

class MenuArgs final : public Fake<StubICoreWebView2ContextMenuRequestedEventArgs,
                                   &IID_ICoreWebView2ContextMenuRequestedEventArgs> {
 public:
  // Each menu event gets a collection of its own, filled by open_context_menu before the handlers
  // run.
  ComPtr<MenuItems> menu = make_fake<MenuItems>();
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** value) override {
    return hand_out<ICoreWebView2ContextMenuItemCollection>(menu.Get(), value);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
};

// The request of a WebResourceRequested event, of which only the URI is modelled.
class ResourceRequest final
    : public Fake<StubICoreWebView2WebResourceRequest, &IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit ResourceRequest(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }

 private:
  std::string uri_;
};

// response stays null unless a handler puts one. put_Response keeps a reference to it, and
// request() casts it to FakeResponse, so a handler's response must come from
// FakeEnvironment::CreateWebResourceResponse.
class ResourceArgs final : public Fake<StubICoreWebView2WebResourceRequestedEventArgs,
                                       &IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::string uri) : request_(make_fake<ResourceRequest>(std::move(uri))) {}
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return hand_out<ICoreWebView2WebResourceRequest>(request_.Get(), request);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    response = value;
    return S_OK;
  }

 private:
  ComPtr<ResourceRequest> request_;
};

class ProcessArgs final : public Fake<StubICoreWebView2ProcessFailedEventArgs,
                                      &IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  // Arguments for ProcessFailed, raised by fail_process, fail_pages and end_browser_process with
  // the kind they were given.
  explicit ProcessArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class PermissionArgs final : public Fake<StubICoreWebView2PermissionRequestedEventArgs3,
                                         &IID_ICoreWebView2PermissionRequestedEventArgs,
                                         &IID_ICoreWebView2PermissionRequestedEventArgs2,
                                         &IID_ICoreWebView2PermissionRequestedEventArgs3> {
 public:
  // state and saves are public, so ask_permission reads what the handlers chose. State stays
  // DEFAULT unless a handler answers.
  PermissionArgs(COREWEBVIEW2_PERMISSION_KIND kind, std::string uri)
      : kind_(kind), uri_(std::move(uri)) {}
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  // The runtime's default: an answer is kept in the profile.
  BOOL saves = TRUE;
  HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL value) override {
    saves = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PERMISSION_KIND kind_;
  std::string uri_;
};

// Every answer the handler gives is stored on the FakeDownload, not on the args. Once the outcome
// is settled, each put_ is logged and ignored through late(), while the getters keep working.
class DownloadArgs final : public Fake<StubICoreWebView2DownloadStartingEventArgs,
                                       &IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  explicit DownloadArgs(FakeDownload* download) : download_(download) {}
  HRESULT STDMETHODCALLTYPE
  get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
    return hand_out<ICoreWebView2DownloadOperation>(download_.Get(), operation);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = download_->cancelled ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    if (!late("put_Cancel")) {
      download_->cancelled = value != FALSE;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
    return give(utf8(download_->result_path.c_str()), path);
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    if (!late("put_ResultFilePath")) {
      download_->result_path = path;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = download_->handled ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    if (!late("put_Handled")) {
      download_->handled = value != FALSE;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    // Marking the download deferred stops start_download from settling it when the handlers
    // return. The deferral's completion settles it instead, so a handler can answer after the
    // event has ended.
    download_->deferred = true;
    // The outcome is taken now; the engine goes on with the download once the loop turns again.
    ComPtr<FakeDownload> download = download_;
    *deferral = make_fake<FakeDeferral>([download] {
                  // Settling happens once, whoever gets there first, so the outcome is logged only
                  // once.
                  if (!download->settled) {
                    download->settle();
                  }
                  // deferred is cleared on a later turn, not at once, so right after Complete a
                  // test still sees the download waiting.
                  post_later([download] { download->deferred = false; });
                }).Detach();
    return S_OK;
  }

 private:
  ComPtr<FakeDownload> download_;

  // Whether the outcome was taken already, so that what the shell says now is lost.
  bool late(const char* what) const {
    // Returns true after settle() has run, and each put_ above then skips its write; reads are not
    // affected.
    if (download_->settled) {
      note(std::string("unsafe: DownloadStarting's ") + what + " after its outcome was taken");
    }
    return download_->settled;
  }
};

// A page's notification. "You must set Handled to true before you call ReportShown,
// ReportClicked and ReportClosed, otherwise they will fail with ERROR_INVALID_STATE"
// (CoreWebView2NotificationReceivedEventArgs.Handled).
class FakeNotification final
    : public Fake<StubICoreWebView2Notification, &IID_ICoreWebView2Notification> {
 public:
  // Set through NotificationArgs::put_Handled, so the event's Handled and the notification's own
  // check share this one flag.
  bool handled = false;
  bool closed = false;
  HRESULT STDMETHODCALLTYPE ReportClosed() override {
    if (!handled) {
      return kInvalidState;
    }
    closed = true;
    return S_OK;
  }
};

class NotificationArgs final : public Fake<StubICoreWebView2NotificationReceivedEventArgs,
                                           &IID_ICoreWebView2NotificationReceivedEventArgs> {
 public:
  explicit NotificationArgs(std::string origin) : origin_(std::move(origin)) {}
  // Each event gets a notification of its own. notify reads its handled and closed after the
  // handlers have run.
  ComPtr<FakeNotification> notification = make_fake<FakeNotification>();
  HRESULT STDMETHODCALLTYPE get_SenderOrigin(LPWSTR* value) override {
    return give(origin_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Notification(ICoreWebView2Notification** value) override {
    return hand_out<ICoreWebView2Notification>(notification.Get(), value);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    notification->handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = notification->handled ? TRUE : FALSE;
    return S_OK;
  }

 private:
  std::string origin_;
};

// For example, the filter "abc*" matches "abc" and "abcd" but not "abd". A filter without a
// trailing star must match exactly, so an empty filter matches only an empty URL.
bool matches(const std::string& filter, const std::string& url) {
  // The SDK's filters are wildcard patterns; the backend uses a trailing "*" only.
  if (!filter.empty() && filter.back() == '*') {
    return url.starts_with(filter.substr(0, filter.size() - 1));
  }
  return url == filter;
}
// Fires an event whose handler the host must keep free of anything modal: a window made, a
// message taken from the queue (a dialog's or a menu's loop) or the desktop's opener run inside
// it is logged "unsafe: ... inside <event>".
void watch_event(const std::string& event, const std::function<void()>& fire);
}  // namespace

// ---- Frames ----

void FakeFrame::post_from_page(const std::string& text) {
  // source is the frame's current document, so the handler sees the sender of the page it last
  // navigated to.
  auto args = make_fake<MessageArgs>(source, text);
  message_received.fire(static_cast<ICoreWebView2Frame*>(this), args.Get());
}

// NavigationStarting is fired directly, without watch_event. A cancel returns false before source
// changes or the document loads.
bool FakeFrame::navigate(const std::string& url, bool user_initiated) {
  auto args = make_fake<NavigationArgs>(url, user_initiated);
  navigation_starting.fire(static_cast<ICoreWebView2Frame*>(this), args.Get());
  if (args->cancel) {
    return false;
  }
  source = url;
  load_document();
  return true;
}

// The child shares its parent's view. child_created is fired only when a handler is registered,
// while FakeWebView::create_frame always fires. The returned reference stays valid for as long as
// the parent holds the child in children.
FakeFrame& FakeFrame::create_frame(const std::string& child_source) {
  auto frame = make_fake<FakeFrame>(child_source);
  frame->view = view;
  frame->load_document();
  children.push_back(frame);
  if (child_created.size() > 0) {
    auto args = make_fake<FrameCreatedArgs>(frame.Get());
    child_created.fire(static_cast<ICoreWebView2Frame*>(this), args.Get());
  }
  return *frame.Get();
}

void FakeFrame::destroy() {
  // A frame's document goes with its frames.
  for (auto& child : children) {
    child->destroy();
  }
  // What stays registered after this is the listeners' doing, which a test can look at.
  destroyed.fire(static_cast<ICoreWebView2Frame*>(this), static_cast<IUnknown*>(nullptr));
}

// Records the message for the test; unlike the view's version, it has no closed check.
HRESULT FakeFrame::PostWebMessageAsJson(LPCWSTR json) {
  posted.push_back(utf8(json));
  return S_OK;
}

// ---- The web view ----

FakeWebView::FakeWebView()
    : settings(make_fake<FakeSettings>()), profile(make_fake<FakeProfile>()) {}

// Completes on a later turn, as the runtime does. The captured ComPtrs keep the profile and
// handler alive until then, and a null handler gives E_INVALIDARG with nothing posted.
HRESULT FakeProfile::ClearBrowsingData(COREWEBVIEW2_BROWSING_DATA_KINDS kinds,
                                       ICoreWebView2ClearBrowsingDataCompletedHandler* handler) {
  if (handler == nullptr) {
    return E_INVALIDARG;
  }
  ComPtr<FakeProfile> self(this);
  ComPtr<ICoreWebView2ClearBrowsingDataCompletedHandler> done(handler);
  post_later([self, done, kinds] {
    self->cleared.push_back(kinds);
    note("cleared " + std::to_string(self->number) + " " + std::to_string(kinds));
    done->Invoke(S_OK);
  });
  return S_OK;
}

HRESULT FakeWebView::get_Profile(ICoreWebView2Profile** out) {
  if (closed) {
    return kInvalidState;
  }
  // Copied from the view on every call, so the profile's log lines name the view the shell asked
  // through.
  profile->number = number;
  return hand_out<ICoreWebView2Profile>(profile.Get(), out);
}
FakeWebView::~FakeWebView() {
  // Frames the test still holds no longer reach the view.
  std::function<void(FakeFrame&)> forget = [&](FakeFrame& frame) {
    frame.view = nullptr;
    for (auto& child : frame.children) {
      forget(*child.Get());
    }
  };
  for (auto& frame : frames) {
    forget(*frame.Get());
  }
}

void FakeWebView::post_from_page(const std::string& text) {
  // The message carries the view's current source as its sender.
  auto args = make_fake<MessageArgs>(source, text);
  WebMessageReceived_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
}

// Unlike FakeFrame::create_frame, FrameCreated is fired even with no handlers registered. The
// returned frame is kept alive by frames until the view is closed.
FakeFrame& FakeWebView::create_frame(const std::string& frame_source) {
  auto frame = make_fake<FakeFrame>(frame_source);
  frame->view = this;
  frame->load_document();
  frames.push_back(frame);
  auto args = make_fake<FrameCreatedArgs>(frame.Get());
  FrameCreated_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  return *frame.Get();
}

ComPtr<FakeResponse> FakeWebView::request(const std::string& url) {
  // Only URLs that match a registered filter raise the event, as with the runtime. The result is
  // null both for an unfiltered URL and for a filtered one that no handler answered.
  if (std::none_of(filters.begin(), filters.end(),
                   [&](const std::string& filter) { return matches(filter, url); })) {
    return nullptr;
  }
  auto args = make_fake<ResourceArgs>(url);
  WebResourceRequested_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  return static_cast<FakeResponse*>(args->response.Get());
}

// shown lists the items the handlers left, in order, so a test sees which entries they removed.
// handled tells whether they took over the menu.
FakeWebView::ContextMenu FakeWebView::open_context_menu(const std::vector<std::string>& items) {
  auto args = make_fake<MenuArgs>();
  for (const auto& name : items) {
    args->menu->items.push_back(make_fake<MenuItem>(name));
  }
  ContextMenuRequested_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  ContextMenu outcome{.handled = args->handled != FALSE};
  for (const auto& item : args->menu->items) {
    outcome.shown.push_back(item->name);
  }
  return outcome;
}

bool FakeWebView::open_window(const std::string& url, bool user_initiated) {
  auto args = make_fake<NewWindowArgs>(url, user_initiated);
  // Watched, so a handler that opens a window or runs a modal loop inside this event is logged as
  // unsafe.
  watch_event("NewWindowRequested", [&] {
    NewWindowRequested_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  });
  return args->handled != FALSE;
}

void FakeWebView::fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto args = make_fake<ProcessArgs>(kind);
  ProcessFailed_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
}

COREWEBVIEW2_PERMISSION_STATE FakeWebView::ask_permission(COREWEBVIEW2_PERMISSION_KIND kind,
                                                          const std::string& url,
                                                          bool* saved) {
  // The handlers answer synchronously. saved reports whether the answer would be kept in the
  // profile, which is TRUE unless a handler turned it off.
  auto args = make_fake<PermissionArgs>(kind, url);
  PermissionRequested_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  if (saved != nullptr) {
    *saved = args->saves != FALSE;
  }
  return args->state;
}

ComPtr<FakeDownload> FakeWebView::start_download(const std::string& url,
                                                 const std::wstring& suggested_path) {
  // The suggested path is only the starting value of result_path; a handler may replace it with
  // put_ResultFilePath before the outcome is settled.
  auto download = make_fake<FakeDownload>();
  download->uri = url;
  download->result_path = suggested_path;
  download->view = number;
  auto args = make_fake<DownloadArgs>(download.Get());
  watch_event("DownloadStarting",
              [&] { DownloadStarting_event.fire(static_cast<ICoreWebView2*>(this), args.Get()); });
  // Without a deferral the outcome is settled as soon as the handlers return, so their answers
  // count and anything said later is lost. With one, settle() waits for the deferral's Complete.
  if (!download->deferred) {
    download->settle();
  }
  return download;
}

// Returns true when no handler set Handled, so the page's notification was left to the default.
// closed reports whether the shell called ReportClosed, which works only after Handled was set.
bool FakeWebView::notify(const std::string& sender_origin, bool* closed) {
  auto args = make_fake<NotificationArgs>(sender_origin);
  NotificationReceived_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  if (closed != nullptr) {
    *closed = args->notification->closed;
  }
  return !args->notification->handled;
}

HRESULT FakeDeferral::Complete() {
  // std::exchange sets completed_ and returns its old value. A second Complete is logged and
  // returns S_OK without running done_ again.
  if (std::exchange(completed_, true)) {
    note("unsafe: a deferral was completed twice");
    return S_OK;
  }
  if (done_) {
    done_();
  }
  return S_OK;
}

void FakeWebView::close() {
  // close() does not set closed, so callers set view->closed first (Controller::Close and
  // end_browser_process both do). Clearing every handler list means anything fired afterwards
  // reaches no one, and posted work checks closed as well.
  NotificationReceived_event.clear();
  WebMessageReceived_event.clear();
  FrameCreated_event.clear();
  NavigationStarting_event.clear();
  NewWindowRequested_event.clear();
  WebResourceRequested_event.clear();
  ScriptDialogOpening_event.clear();
  PermissionRequested_event.clear();
  ProcessFailed_event.clear();
  DownloadStarting_event.clear();
  ContentLoading_event.clear();
  BasicAuthenticationRequested_event.clear();
  held_scripts.clear();  // they hold the view: a closed page never answers
  // Frames the test still holds get their destroyed event, which lets it check which listeners
  // remained registered.
  for (auto& frame : frames) {
    frame->destroy();
  }
  frames.clear();
}

HRESULT FakeWebView::get_Settings(ICoreWebView2Settings** out) {
  if (closed) {
    return kInvalidState;
  }
  return hand_out<ICoreWebView2Settings>(settings.Get(), out);
}

HRESULT FakeWebView::get_Source(LPWSTR* uri) {
  if (closed) {
    return kInvalidState;
  }
  return give(source, uri);
}

// Navigation started by the page, as when a link is followed. NavigationStarting is fired under
// watch and the source commits on the same turn, unlike navigate_later.
bool FakeWebView::follow(const std::string& url, bool user_initiated) {
  auto args = make_fake<NavigationArgs>(url, user_initiated);
  watch_event("NavigationStarting", [&] {
    NavigationStarting_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  });
  if (args->cancel) {
    return false;
  }
  source = url;
  commit();
  return true;
}

// The view may close between turns, so both the start and the commit check closed before doing
// anything.
void FakeWebView::navigate_later(const std::string& url) {
  // NavigationStarting is raised after Navigate has returned; the commit (the source changes)
  // comes on a later turn still.
  ComPtr<FakeWebView> self(this);
  post_later([self, url] {
    if (self->closed) {
      return;
    }
    auto args = make_fake<NavigationArgs>(url, false);
    watch_event("NavigationStarting", [&] {
      self->NavigationStarting_event.fire(static_cast<ICoreWebView2*>(self.Get()), args.Get());
    });
    if (args->cancel) {
      return;
    }
    post_later([self, url] {
      if (!self->closed) {
        self->source = url;
        note("navigate " + std::to_string(self->number) + " " + url);
        self->commit();
      }
    });
  });
}

// Closed comes before the null check, so a closed view gives ERROR_INVALID_STATE even for a null
// URI.
HRESULT FakeWebView::Navigate(LPCWSTR uri) {
  if (closed) {
    return kInvalidState;
  }
  if (uri == nullptr) {
    return E_INVALIDARG;
  }
  navigate_later(utf8(uri));
  return S_OK;
}

// The result is always the JSON null. executed records each script when it runs, not when it was
// asked for, so a hung page's scripts appear only once their held work runs.
HRESULT FakeWebView::ExecuteScript(LPCWSTR script,
                                   ICoreWebView2ExecuteScriptCompletedHandler* done) {
  if (closed) {
    return kInvalidState;
  }
  // The script runs in the page later; its result comes to the handler after that.
  ComPtr<FakeWebView> self(this);
  ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> handler(done);
  std::string text = utf8(script);
  post_later([self, handler, text] {
    if (self->closed) {
      return;
    }
    // A hung page keeps the work in held_scripts instead of answering. close() clears that list,
    // so a page closed while hung never answers.
    if (self->hung) {
      self->held_scripts.push_back([self, handler, text] {
        self->executed.push_back(text);
        if (handler) {
          handler->Invoke(S_OK, L"null");
        }
      });
      return;
    }
    self->executed.push_back(text);
    if (handler) {
      handler->Invoke(S_OK, L"null");
    }
  });
  return S_OK;
}

// The script is recorded in order for the test to read; the completion handler argument is not
// used here.
HRESULT FakeWebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script,
    ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) {
  if (closed) {
    return kInvalidState;
  }
  scripts.push_back(utf8(script));
  return S_OK;
}

HRESULT FakeWebView::PostWebMessageAsJson(LPCWSTR json) {
  if (closed) {
    return kInvalidState;
  }
  posted.push_back(utf8(json));
  return S_OK;
}

// Only the URI pattern is kept; the context argument is ignored. request() consults these patterns
// through matches.
HRESULT FakeWebView::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  if (closed) {
    return kInvalidState;
  }
  filters.push_back(utf8(uri));
  return S_OK;
}

// The call is recorded and logged when made. The handler, if any, is answered with an empty JSON
// object on a later turn, and a null method or parameters gives E_INVALIDARG.
HRESULT FakeWebView::CallDevToolsProtocolMethod(
    LPCWSTR method,
    LPCWSTR parameters,
    ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* done) {
  if (closed) {
    return kInvalidState;
  }
  if (method == nullptr || parameters == nullptr) {
    return E_INVALIDARG;
  }
  std::string call = utf8(method) + " " + utf8(parameters);
  devtools_calls.push_back(call);
  note("devtools " + std::to_string(number) + " " + call);
  ComPtr<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler> handler(done);
  if (handler) {
    post_later([handler] { handler->Invoke(S_OK, L"{}"); });
  }
  return S_OK;
}

// Counts the opens for the test; no window is made.
HRESULT FakeWebView::OpenDevToolsWindow() {
  if (closed) {
    return kInvalidState;
  }
  ++devtools_opened;
  return S_OK;
}

// ---- The controller and the environment ----

namespace {
FakeController*& last_focused() {
  // The controller whose page has the keys, or null once the host has taken the focus back.
  // MoveFocus sets it, while follow_focus and the controller's destructor clear it.
  static FakeController* controller = nullptr;
  return controller;
}

// Arguments for AcceleratorKeyPressed. handled is public so raise_key can read the answer.
class FakeKeyArgs final : public Fake<StubICoreWebView2AcceleratorKeyPressedEventArgs,
                                      &IID_ICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  FakeKeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, LPARAM lparam)
      : kind_(kind), key_(key), lparam_(lparam) {}
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* value) override {
    *value = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* value) override {
    *value = key_;
    return S_OK;
  }
  // The lParam is narrowed to INT, which holds all its bits for the values press_key builds.
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* value) override {
    *value = static_cast<INT>(lparam_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }

 private:
  COREWEBVIEW2_KEY_EVENT_KIND kind_;
  UINT key_;
  LPARAM lparam_;
};

// What the host did inside an event it must not block: windows made, messages taken from the
// queue (a modal loop of its own: a dialog, a menu, a message box), the desktop's opener run.
struct InsideInput {
  // Counts for one watch_event call. windows and messages come from the hooks, and opened comes
  // from opened_on_desktop.
  int windows = 0;
  int messages = 0;
  int opened = 0;
};
InsideInput*& inside_input() {
  // Points at the innermost watch in progress, or is null outside any; the hooks and
  // opened_on_desktop count into it.
  static InsideInput* now = nullptr;
  return now;
}
LRESULT CALLBACK watch_windows(int code, WPARAM w, LPARAM l) {
  // A CBT hook sees HCBT_CREATEWND before each window on the thread is created, and counts it only
  // while an event is being watched.
  if (code == HCBT_CREATEWND && inside_input() != nullptr) {
    ++inside_input()->windows;
  }
  return CallNextHookEx(nullptr, code, w, l);
}
LRESULT CALLBACK watch_messages(int code, WPARAM w, LPARAM l) {
  // A WH_GETMESSAGE hook runs whenever a message is taken from the thread's queue, which happens
  // inside any modal loop. A negative code must be passed on without processing.
  if (code >= 0 && inside_input() != nullptr) {
    ++inside_input()->messages;
  }
  return CallNextHookEx(nullptr, code, w, l);
}

void watch_event(const std::string& event, const std::function<void()>& fire) {
  InsideInput inside;
  // The outer pointer is saved and restored, so an event fired inside another is reported under
  // its own name, and the outer watch resumes afterwards.
  InsideInput* outer = std::exchange(inside_input(), &inside);
  DWORD thread = GetCurrentThreadId();
  // Both hooks are limited to the current thread, so windows and messages on other threads are
  // never counted.
  HHOOK windows = SetWindowsHookExW(WH_CBT, watch_windows, nullptr, thread);
  HHOOK messages = SetWindowsHookExW(WH_GETMESSAGE, watch_messages, nullptr, thread);
  fire();
  UnhookWindowsHookEx(messages);
  UnhookWindowsHookEx(windows);
  inside_input() = outer;
  // Only logged, never failed, so each test decides which of these lines it allows.
  if (inside.windows > 0 || inside.messages > 0) {
    note("unsafe: " + std::to_string(inside.windows) + " window(s) made and " +
         std::to_string(inside.messages) + " message(s) taken inside " + event);
  }
  if (inside.opened > 0) {
    note("unsafe: the desktop's opener run inside " + event);
  }
}

// The number of the view made in window, for the log; 0 when none was.
int view_in(HWND window) {
  // Matches the window against each controller's parent in every live environment and returns the
  // first match's view number.
  for (auto* environment : runtime().environments) {
    for (auto& controller : environment->controllers) {
      if (controller->parent == window) {
        return controller->view->number;
      }
    }
  }
  return 0;
}

// What a window's menus do, as the user would see it: a menu opened (the bar's or the system
// menu) is logged "menu bar opened N" or "system menu opened N" (with "while the page has the
// keys" when a page still has the focus, where the menu cannot be worked) and closed again
// from the loop,
// so the next key can come; the system commands asked of DefWindowProc are logged "syscommand
// keymenu <letter|space|none>" and "syscommand close".
LRESULT CALLBACK watch_menu_opened(int code, WPARAM w, LPARAM l) {
  // A WH_CALLWNDPROC hook sees WM_INITMENU before the window handles it. wParam is the menu about
  // to open: the window's bar when it equals GetMenu, otherwise the system menu.
  const auto* message = reinterpret_cast<const CWPSTRUCT*>(l);
  if (code == HC_ACTION && message->message == WM_INITMENU) {
    bool bar = reinterpret_cast<HMENU>(message->wParam) == GetMenu(message->hwnd);
    // A menu's loop reads the keys of the thread whose window has the focus: the page's keys
    // would not reach it.
    note(std::string(bar ? "menu bar opened " : "system menu opened ") +
         std::to_string(view_in(message->hwnd)) +
         (focused_controller() != nullptr ? " while the page has the keys" : ""));
    // EndMenu is posted rather than called, so the menu opens as it would for a user and is then
    // closed from the loop, letting the next key through.
    post_later([] { EndMenu(); });
  }
  return CallNextHookEx(nullptr, code, w, l);
}
LRESULT CALLBACK watch_system_commands(int code, WPARAM w, LPARAM l) {
  // For SC_KEYMENU, l carries the character typed with the menu key: 0 is logged as none and a
  // space as space.
  if (code == HCBT_SYSCOMMAND) {
    // The low four bits of a system command are used by the system, so the command is masked to
    // 0xFFF0 before comparing.
    if ((w & 0xFFF0) == SC_KEYMENU) {
      std::string letter = l == 0     ? "none"
                           : l == ' ' ? "space"
                                      : std::string(1, static_cast<char>(l));
      note("syscommand keymenu " + letter);
    } else if ((w & 0xFFF0) == SC_CLOSE) {
      note("syscommand close");
    }
  }
  return CallNextHookEx(nullptr, code, w, l);
}
void watch_menus() {
  // A thread_local static installs each hook once per thread, on the first call, and both stay
  // installed for the life of the thread.
  static thread_local HHOOK opened =
      SetWindowsHookExW(WH_CALLWNDPROC, watch_menu_opened, nullptr, GetCurrentThreadId());
  static thread_local HHOOK commands =
      SetWindowsHookExW(WH_CBT, watch_system_commands, nullptr, GetCurrentThreadId());
  (void)opened;
  (void)commands;
}

// The browser's own keys, which AreBrowserAcceleratorKeysEnabled(FALSE) turns off (Print,
// Reload, Find, history, developer tools); editing and movement keys are never among them.
bool browser_key(UINT key, bool control, bool shift, bool alt) {
  // Alt is checked first, so Ctrl+Alt+P counts only as an Alt key and is false. For example,
  // Ctrl+F is true, Ctrl+C is false, Ctrl+Shift+C is true, Alt+Left is true and F5 is true.
  if (alt) {
    return key == VK_LEFT || key == VK_RIGHT;
  }
  if (control) {
    return key == 'P' || key == 'R' || key == 'F' || (shift && key == 'C') || key == VK_OEM_PLUS ||
           key == VK_OEM_MINUS;
  }
  return key == VK_F5 || key == VK_F3 || key == VK_F12 || key == VK_BROWSER_BACK;
}
}  // namespace

// The page's window loses the focus whenever the host gives it to a window of its own (a click
// on the frame, an activation, a dialog, the window itself for its menu): from then on keys go
// to the host's queue, until MoveFocus gives the page focus again.
LRESULT CALLBACK follow_focus(int code, WPARAM w, LPARAM l) {
  // HCBT_SETFOCUS carries the window gaining the focus in w. Focus given to any window but the
  // focused controller's page window means the page no longer has the keys.
  FakeController* focused = last_focused();
  if (code == HCBT_SETFOCUS &&
      (focused == nullptr || reinterpret_cast<HWND>(w) != focused->page_window)) {
    last_focused() = nullptr;
  }
  return CallNextHookEx(nullptr, code, w, l);
}

void watch_engine_event(const std::string& event, const std::function<void()>& fire) {
  // Gives code outside this file's unnamed namespace a way to fire an event under watch_event.
  watch_event(event, fire);
}

void opened_on_desktop(const std::string& what) {
  // Always logged. It also counts as unsafe when it happens inside a watched event, and
  // watch_event reports it then.
  note("desktop opened " + what);
  if (inside_input() != nullptr) {
    ++inside_input()->opened;
  }
}

FakeController* focused_controller() {
  // A closed controller counts as having no focus, even while last_focused still points at it.
  FakeController* controller = last_focused();
  return controller != nullptr && !controller->closed ? controller : nullptr;
}

namespace {
// Raises one key event at the controller's handlers; whether a handler said Handled.
bool raise_key(FakeController& controller,
               COREWEBVIEW2_KEY_EVENT_KIND kind,
               UINT key,
               LPARAM lparam) {
  // The handlers run synchronously under watch_event, so one that opens a menu or a dialog on the
  // key is logged as unsafe.
  auto args = make_fake<FakeKeyArgs>(kind, key, lparam);
  watch_event("AcceleratorKeyPressed", [&] {
    controller.accelerator_key.fire(static_cast<ICoreWebView2Controller*>(&controller), args.Get());
  });
  return args->handled != FALSE;
}

// Whether the runtime offers the key to the host: "Ctrl or Alt is currently being held", or
// "the pressed key does not map to a character"; Shift never, Escape always.
bool offered(UINT key, const BYTE* keys) {
  // keys is a 256-byte keyboard state with the high bit meaning down. Shift alone is never offered
  // and Escape always is. Plain 'A' is not offered, while Ctrl+A and the Left arrow are, since an
  // arrow maps to no character.
  if (key == VK_SHIFT) {
    return false;
  }
  return key == VK_ESCAPE || (keys[VK_CONTROL] & 0x80) != 0 || (keys[VK_MENU] & 0x80) != 0 ||
         MapVirtualKeyW(key, MAPVK_VK_TO_CHAR) == 0;
}

void set_key(BYTE* keys, UINT key, bool down) {
  // The left-hand variant is set as well, so code reading VK_LCONTROL, VK_LSHIFT or VK_LMENU sees
  // the same state as the generic key.
  BYTE value = down ? 0x80 : 0;
  keys[key] = value;
  if (key == VK_CONTROL) {
    keys[VK_LCONTROL] = value;
  } else if (key == VK_SHIFT) {
    keys[VK_LSHIFT] = value;
  } else if (key == VK_MENU) {
    keys[VK_LMENU] = value;
  }
}
}  // namespace

// Runs on a later turn. The order is the modifiers down (Ctrl, Shift, Alt), the key down, the key
// up, then the modifiers up in reverse. Each event sets the thread's keyboard state first, so
// handlers calling GetKeyState see what is held. The line logged afterwards is "handled", "to the
// browser" or "to the page". For Ctrl+P the Ctrl down is offered because Ctrl now reads as down,
// and P comes as a KEY_DOWN that Ctrl makes offered.
void FakeController::press_key(UINT virtual_key,
                               bool control,
                               bool shift,
                               bool alt,
                               const std::string& name) {
  ComPtr<FakeController> self(this);
  post_later([self, virtual_key, control, shift, alt, name] {
    std::string line = "key " + std::to_string(self->view->number) + " " + name;
    if (self->closed) {
      note(line + " lost: the view is closed");
      return;
    }
    watch_menus();
    // The host thread shares the browser window's input state: the keys read as down while
    // they are.
    BYTE saved[256] = {};
    GetKeyboardState(saved);
    BYTE keys[256] = {};
    std::copy(std::begin(saved), std::end(saved), std::begin(keys));
    // The modifiers are cleared from the copy of the real state, so only those the test asked for
    // read as down.
    for (UINT key : {VK_CONTROL, VK_SHIFT, VK_MENU}) {
      set_key(keys, key, false);
    }
    std::vector<UINT> modifiers;
    for (auto [held, key] :
         {std::pair{control, VK_CONTROL}, std::pair{shift, VK_SHIFT}, std::pair{alt, VK_MENU}}) {
      // A modifier that is itself the key pressed is left out, so Alt alone gives one Alt down and
      // one Alt up rather than two downs.
      if (held && static_cast<UINT>(key) != virtual_key) {
        modifiers.push_back(key);
      }
    }
    bool alone = true;  // no other key went down while Alt was held
    bool handled = false;
    // One event, down or up; whether a handler took it (false when it was not offered).
    auto event = [&](UINT key, bool down) {
      if (down) {
        set_key(keys, key, true);
        if (key != VK_MENU && (keys[VK_MENU] & 0x80) != 0) {
          alone = false;
        }
      }
      bool alt_held = (keys[VK_MENU] & 0x80) != 0;
      bool control_held = (keys[VK_CONTROL] & 0x80) != 0;
      // Releasing Alt is a system key only when nothing else went down while it was held and Ctrl
      // is not held. Any other event is a system key for F10, or while Alt is held without Ctrl.
      // So plain Alt gives SYSTEM_KEY_DOWN and SYSTEM_KEY_UP, while Ctrl+Alt keys are ordinary.
      bool system = key == VK_MENU && !down ? alone && !control_held
                                            : key == VK_F10 || (alt_held && !control_held);
      // Releasing Alt is always offered, whatever offered() says.
      bool offer = offered(key, keys) || (key == VK_MENU && !down);
      SetKeyboardState(keys);
      // This follows the keystroke lParam layout: a repeat count of 1, the scan code in bits 16 to
      // 23, bit 29 while Alt is held, and bits 30 and 31 set for a key going up.
      LPARAM lparam = 1 | (static_cast<LPARAM>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC)) << 16) |
                      (alt_held ? (1 << 29) : 0) | (down ? 0 : (3u << 30));
      bool taken = false;
      if (offer) {
        auto kind = down ? (system ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN
                                   : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN)
                         : (system ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP
                                   : COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP);
        taken = raise_key(*self.Get(), kind, key, lparam);
      }
      // The key is cleared only after its up event, so it still reads as down while the handlers
      // see the KEY_UP.
      if (!down) {
        set_key(keys, key, false);
      }
      return taken;
    };
    for (UINT key : modifiers) {
      event(key, true);
    }
    bool key_handled = event(virtual_key, true);
    // The up event is evaluated before the OR, so it is always raised even when the down event was
    // handled.
    key_handled = event(virtual_key, false) || key_handled;
    handled = key_handled;
    for (auto key = modifiers.rbegin(); key != modifiers.rend(); ++key) {
      event(*key, false);
    }
    // The thread's real keyboard state is put back, so one press never leaks held modifiers into
    // the next.
    SetKeyboardState(saved);
    if (handled) {
      note(line + " handled");
      return;
    }
    auto& values = self->view->settings->values;
    // A missing "browser-keys" setting counts as enabled, so browser keys go to the browser unless
    // the shell turned them off.
    auto enabled = values.find("browser-keys");
    bool browser = browser_key(virtual_key, control, shift, alt) &&
                   (enabled == values.end() || enabled->second != FALSE);
    note(line + (browser ? " to the browser" : " to the page"));
  });
}

FakeController::~FakeController() {
  // Clearing last_focused stops focused_controller from returning a destroyed controller. The page
  // window goes with it, if it still exists.
  check_com_alive("a controller was");
  if (last_focused() == this) {
    last_focused() = nullptr;
  }
  if (page_window != nullptr && IsWindow(page_window)) {
    DestroyWindow(page_window);
  }
}

HRESULT FakeController::get_CoreWebView2(ICoreWebView2** result) {
  if (closed) {
    return kInvalidState;
  }
  return hand_out<ICoreWebView2>(view.Get(), result);
}

HRESULT FakeController::get_ZoomFactor(double* factor) {
  if (closed) {
    return kInvalidState;
  }
  *factor = zoom;
  return S_OK;
}

// Each step is recorded, and the log keeps the first four characters of the text: 1.25 gives
// "1.25", 0.5 gives "0.50" and 10.0 gives "10.0".
HRESULT FakeController::put_ZoomFactor(double factor) {
  if (closed) {
    return kInvalidState;
  }
  zoom = factor;
  zoom_steps.push_back(factor);
  note("zoom " + std::to_string(view->number) + " " + std::to_string(factor).substr(0, 4));
  return S_OK;
}

HRESULT FakeController::put_Bounds(RECT value) {
  if (closed) {
    return kInvalidState;
  }
  bounds = value;
  return S_OK;
}

HRESULT FakeController::put_IsVisible(BOOL value) {
  if (closed) {
    return kInvalidState;
  }
  visible = value;
  return S_OK;
}

HRESULT FakeController::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) {
  if (closed) {
    return kInvalidState;
  }
  // Each call is counted. last_focused is set before SetFocus, so the HCBT_SETFOCUS hook sees the
  // focused controller's own page window and keeps it.
  ++focused;
  // The focus hook is installed once per thread, on the first MoveFocus, and stays installed.
  static thread_local HHOOK following =
      SetWindowsHookExW(WH_CBT, follow_focus, nullptr, GetCurrentThreadId());
  (void)following;
  last_focused() = this;
  // The engine's own child window takes the system's focus, as the runtime's does: the host's
  // window no longer has it, and giving it back to the window is a change of focus.
  if (page_window == nullptr && IsWindow(parent)) {
    // Made lazily on the first MoveFocus, as a child of the parent given at creation, so there is
    // a real window for the system's focus to move to.
    page_window = CreateWindowExW(0, L"Static", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent,
                                  nullptr, nullptr, nullptr);
  }
  if (page_window != nullptr) {
    SetFocus(page_window);
  }
  return S_OK;
}

HRESULT FakeController::NotifyParentWindowPositionChanged() {
  // Reports only whether the controller is closed; it has no other effect.
  return closed ? kInvalidState : S_OK;
}

HRESULT FakeController::Close() {
  // A second Close does nothing and returns S_OK. The view is marked closed before close() runs,
  // because close() clears its handlers and destroys its frames but does not set the flag.
  if (!closed) {
    closed = true;
    if (page_window != nullptr && IsWindow(page_window)) {
      DestroyWindow(page_window);
    }
    page_window = nullptr;
    accelerator_key.clear();
    move_focus_requested.clear();
    view->closed = true;
    view->close();
    note("closed " + std::to_string(view->number));
  }
  return S_OK;
}

FakeEnvironment::FakeEnvironment() {
  // Registering here makes the environment visible to view_in and lets reset_runtime keep it. The
  // destructor removes it again.
  runtime().environments.push_back(this);
}

FakeEnvironment::~FakeEnvironment() {
  std::erase(runtime().environments, this);
  check_com_alive("an environment was");
}

// After this, new controller creation fails, and completions still queued or held see
// browser_ended and fail too.
void FakeEnvironment::end_browser_process() {
  browser_ended = true;
  note("browser process ended");
  for (auto& controller : controllers) {
    if (controller->closed) {
      continue;
    }
    // The handlers hear of it although the view is closed by the time they run.
    auto handlers = controller->view->ProcessFailed_event;
    ComPtr<FakeWebView> view = controller->view;
    controller->closed = true;
    view->closed = true;
    view->close();
    post_later([handlers, view]() mutable {
      auto args = make_fake<ProcessArgs>(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
      handlers.fire(static_cast<ICoreWebView2*>(view.Get()), args.Get());
    });
  }
}

void FakeEnvironment::fail_pages(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  // One failure is posted per open view. Each checks closed when it runs, so a view closed before
  // its turn hears nothing.
  for (auto& controller : controllers) {
    if (controller->closed) {
      continue;
    }
    ComPtr<FakeWebView> view = controller->view;
    post_later([view, kind] {
      if (!view->closed) {
        view->fail_process(kind);
      }
    });
  }
}

HRESULT FakeEnvironment::CreateCoreWebView2Controller(
    HWND parent,
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  // The checks run in order: a null handler, then an ended browser process, then a parent that is
  // not a window. None of them posts anything.
  if (done == nullptr) {
    return E_POINTER;
  }
  if (browser_ended) {
    return kInvalidState;
  }
  if (!IsWindow(parent)) {
    return E_INVALIDARG;
  }
  ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler(done);
  // A test can preset next to supply a controller it has already configured. It is used once and
  // then reset, and otherwise a fresh one is made.
  ComPtr<FakeController> controller = next;
  next.Reset();
  if (!controller) {
    controller = make_fake<FakeController>(make_fake<FakeWebView>());
  }
  controller->view->environment = this;
  controller->parent = parent;
  // Numbers come from a runtime-wide counter at call time, so they follow the order of calls even
  // when creations fail or complete out of order.
  controller->view->number = ++runtime().controllers_made;
  // A failing creation_result on this environment takes precedence over the runtime-wide
  // controller_result.
  HRESULT result = FAILED(creation_result) ? creation_result : runtime().controller_result;
  ComPtr<FakeEnvironment> self(this);
  // The completion decides at run time, so an ended browser process or a failing result still
  // reaches the handler. The controller joins controllers only on success.
  auto complete = [self, handler, controller, result] {
    if (self->browser_ended) {
      handler->Invoke(kInvalidState, nullptr);
      return;
    }
    if (FAILED(result)) {
      note("controller " + std::to_string(controller->view->number) + " failed");
      handler->Invoke(result, nullptr);
      return;
    }
    self->controllers.push_back(controller);
    note("controller " + std::to_string(controller->view->number) + " created");
    handler->Invoke(S_OK, controller.Get());
  };
  // Held completions wait until FakeRuntime::release_held posts them, which lets a test act while
  // creation is still pending.
  if (runtime().hold_controllers) {
    runtime().held.push_back(std::move(complete));
  } else {
    post_later(std::move(complete));
  }
  return S_OK;
}

HRESULT create_environment(const std::wstring& user_data,
                           ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (done == nullptr) {
    return E_POINTER;
  }
  // An empty version stands for no runtime at all, and creation then fails at once with nothing
  // posted.
  if (runtime().version.empty()) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  // The environment is made and registered now, even when the completion will report a failure.
  auto environment = make_fake<FakeEnvironment>();
  environment->user_data = user_data;
  // Only a runtime that knows custom schemes asks the options for them.
  ComPtr<ICoreWebView2EnvironmentOptions4> options4;
  // Custom scheme names are read only when the configured build has EnvironmentOptions4 and the
  // options support it. Each registration is released and the array freed with CoTaskMemFree,
  // since the caller owns both.
  if (options != nullptr && interface_available(IID_ICoreWebView2EnvironmentOptions4) &&
      SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                        reinterpret_cast<void**>(options4.GetAddressOf())))) {
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
    if (SUCCEEDED(options4->GetCustomSchemeRegistrations(&count, &schemes))) {
      for (UINT32 i = 0; i < count; ++i) {
        LPWSTR name = nullptr;
        if (SUCCEEDED(schemes[i]->get_SchemeName(&name))) {
          environment->schemes.push_back(utf8(name));
          CoTaskMemFree(name);
        }
        schemes[i]->Release();
      }
      CoTaskMemFree(schemes);
    }
  }
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(done);
  // The result is taken at call time, so changing environment_result afterwards does not affect
  // this creation.
  HRESULT result = runtime().environment_result;
  auto complete = [environment, handler, result] {
    if (FAILED(result)) {
      note("environment failed");
      handler->Invoke(result, nullptr);
      return;
    }
    note("environment " + utf8(environment->user_data.c_str()));
    handler->Invoke(S_OK, environment.Get());
  };
  if (runtime().hold_environment) {
    runtime().held.push_back(std::move(complete));
  } else {
    post_later(std::move(complete));
  }
  return S_OK;
}

HRESULT FakeEnvironment::CreateWebResourceResponse(IStream* content,
                                                   int status,
                                                   LPCWSTR reason,
                                                   LPCWSTR headers,
                                                   ICoreWebView2WebResourceResponse** response) {
  // The response is a FakeResponse, which is what FakeWebView::request casts to. A null reason or
  // header string becomes empty.
  auto made = make_fake<FakeResponse>();
  made->status = status;
  made->reason = utf8(reason);
  made->headers = utf8(headers);
  if (content != nullptr) {
    char buffer[4096];
    ULONG got = 0;
    // Reads the stream in 4096-byte chunks until Read fails or returns no bytes. A null stream
    // gives an empty body.
    while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
      made->body.append(buffer, got);
    }
  }
  *response = made.Detach();
  return S_OK;
}

// ---- Downloads ----

void FakeDownload::complete(const std::string& bytes) {
  // The bytes overwrite whatever is at result_path before the state changes, so a handler reacting
  // to StateChanged finds the file already written.
  std::ofstream(std::filesystem::path(result_path), std::ios::binary) << bytes;
  state = COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
  state_changed.fire(static_cast<ICoreWebView2DownloadOperation*>(this),
                     static_cast<IUnknown*>(nullptr));
}

void FakeDownload::interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON why,
                             const std::string& partial_bytes) {
  // The partial bytes are written and the reason is set before StateChanged fires, so handlers can
  // read both.
  std::ofstream(std::filesystem::path(result_path), std::ios::binary) << partial_bytes;
  state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
  reason = why;
  state_changed.fire(static_cast<ICoreWebView2DownloadOperation*>(this),
                     static_cast<IUnknown*>(nullptr));
}

void FakeDownload::settle() {
  // Logs the outcome that counts: either cancelled, or the path the file will be saved to. After
  // this, DownloadArgs ignores further changes.
  settled = true;
  note("download " + std::to_string(view) + " " + uri +
       (cancelled ? " cancelled" : " saving to " + utf8(result_path.c_str())));
}

HRESULT FakeDownload::get_Uri(LPWSTR* out) {
  return give(uri, out);
}

HRESULT FakeDownload::get_State(COREWEBVIEW2_DOWNLOAD_STATE* out) {
  *out = state;
  return S_OK;
}

HRESULT FakeDownload::get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* out) {
  *out = reason;
  return S_OK;
}

}  // namespace korvane_test
