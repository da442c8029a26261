#pragma once

// One window's WebView2: its controller and web view, the script bridge on the view and every
// frame, built-in pages from the custom scheme, and the engine's questions (navigation, new
// windows, downloads, permissions, script dialogs, a failed process) handed to the shell.
// Everything runs on the window's UI thread.

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webshell/assets.h"
#include "webshell/error.h"
#include "webshell/script_dialogs.h"
#include "webshell/web_policy.h"
#include "webview2_com.h"

namespace webshell::win32 {

// What the view asks of the shell. The addresses are the engine's own (get_Source, get_Uri),
// never anything a page wrote into a message.
class WebView2Client {
 public:
  virtual ~WebView2Client() = default;
  // The controller exists (or could not be made: the sentence says why).
  virtual void web_view_ready(Result<> created) = 0;
  // A page called the shell from the document at source; top_frame tells which frame. answer
  // is called exactly once, now or later, with the value or the refusal's sentence.
  using Answer = std::function<void(Result<nlohmann::json>)>;
  virtual void web_view_call(std::string_view source,
                             bool top_frame,
                             std::string_view call,
                             Answer answer) = 0;
  // A request for a built-in address: the path and the raw query, without "?".
  virtual Result<AssetResponse> web_view_built_in(std::string_view path,
                                                  std::string_view query) = 0;
  // Whether a navigation goes ahead (kFollow before anything is fetched, kNewWindow);
  // user_gesture: the engine says a click or key press in the page started it.
  virtual bool web_view_navigation(NavigationRequest::Kind kind,
                                   std::string_view url,
                                   bool user_gesture) = 0;
  virtual bool web_view_permission(PermissionKind kind, std::string_view origin_url) = 0;
  // A frame's prompt(), from the document at source (the address its frame's word was heard
  // from, never what the page wrote), with the page's message and default text: answer, once
  // and possibly later, with the text the page reads, or nothing for null. The engine waits
  // on the dialog's deferral meanwhile, so nothing modal runs inside this call.
  virtual void web_view_prompt(std::string_view /*source*/,
                               std::string /*message*/,
                               std::string /*given*/,
                               std::function<void(std::optional<std::string>)> answer) {
    answer(std::nullopt);
  }
  // A download the shell allowed: where to save it, asked of the user (nothing: cancelled).
  virtual bool web_view_download(const DownloadRequest& request) = 0;
  virtual void web_view_save_path(const DownloadRequest& request,
                                  std::function<void(std::optional<std::wstring>)> chosen) = 0;
  virtual void web_view_download_failed(const DownloadRequest& request,
                                        const std::string& message) = 0;
  // The page's process ended; the shell decides whether to reload or show the stopped page.
  virtual void web_view_process_ended(const std::string& reason) = 0;
  // The engine's browser process ended: the view is closed for good and a new environment is
  // needed. Told from the engine's event; the client must not destroy the view inside it.
  virtual void web_view_browser_ended() {}
  // A new document committed in the view (a load, reload or navigation; never a change within
  // the document): what the page before it made is gone with it.
  virtual void web_view_page_committed() {}
  // The page's process stopped answering (told again every few seconds while it stays so), or
  // answered again.
  virtual void web_view_unresponsive() {}
  virtual void web_view_responsive() {}
  // A key pressed in the focused page, offered before the page sees it, as the window's
  // WM_KEYDOWN or WM_SYSKEYDOWN; true: the shell took it and the page must not see it. Told
  // inside the engine's input-synchronous event: the client decides, it runs nothing there.
  virtual bool web_view_key(const MSG&) { return false; }
};

struct WebView2Options {
  std::string label;                          // the window's, for the shell's reports
  std::string url;                            // the first address
  std::vector<std::string> document_scripts;  // added to every document, in order
  double zoom = 1.0;
  bool devtools = false;
  // Page storage of earlier runs (local storage, IndexedDB and the like, not cookies) is
  // cleared before the first page: each run's new port is a new origin, which could never
  // read it again.
  bool forget_page_storage = false;
  // How long a prompt whose frame's word has not come yet waits for it before it reads null.
  std::chrono::milliseconds prompt_wait{5000};
};

class WebView2View {
 public:
  // Starts making the controller inside parent; the client hears web_view_ready.
  WebView2View(ICoreWebView2Environment* environment,
               HWND parent,
               WebView2Options options,
               WebView2Client& client);
  ~WebView2View();
  WebView2View(const WebView2View&) = delete;
  WebView2View& operator=(const WebView2View&) = delete;

  bool ready() const { return view_ != nullptr; }
  // The top-level address last asked for or let through, known even once the view is closed.
  const std::string& last_address() const { return last_address_; }
  Result<> navigate(std::string_view url);
  Result<std::string> url() const;
  Result<> evaluate_script(std::string_view script);
  // An editing command sent through the engine's own input path (the DevTools protocol's
  // Input.dispatchKeyEvent with the command), so that it runs as the user's own keys would.
  Result<> edit(std::string_view command);
  Result<> set_zoom(double factor);
  Result<> set_bounds(RECT bounds);
  Result<> set_visible(bool visible);
  // The parent window moved: popups the engine draws follow it.
  void parent_moved();
  void focus();
  Result<> open_devtools();

 private:
  void on_controller(HRESULT result, ICoreWebView2Controller* controller);
  Result<> configure();
  Result<> install_bridge();
  Result<> install_built_in();
  Result<> install_navigation();
  Result<> install_downloads();
  Result<> install_permissions();
  Result<> install_context_menu();
  Result<> install_process_watch();
  Result<> install_keys();
  Result<> install_notifications();
  Result<> install_page_rules();
  void probe_responsiveness();
  Result<> forget_page_storage();
  void on_message(std::string source,
                  bool top_frame,
                  std::string text,
                  std::function<void(const std::wstring&)> post);
  void watch_frame(ICoreWebView2Frame* frame);
  struct WaitingPrompt;
  void open_prompt(ICoreWebView2ScriptDialogOpeningEventArgs* args);
  void prompt_word(std::string source, std::string_view token);
  void answer_prompt(const std::shared_ptr<WaitingPrompt>& prompt,
                     std::optional<std::string> source);
  void drop_waiting_prompts();
  void follow_child_frames(ICoreWebView2Frame* frame);

  ComPtr<ICoreWebView2Environment> environment_;
  HWND parent_;
  WebView2Options options_;
  WebView2Client& client_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::vector<std::pair<ComPtr<ICoreWebView2Frame2>, EventRegistrationToken>> frames_;
  std::string last_address_;
  // While the page storage is being cleared, navigations wait; the last one asked for is
  // made once it is done.
  bool clearing_ = false;
  std::string waiting_address_;
  // A script sent to a page reported as not answering, whose completion says it answers again.
  bool probing_ = false;
  // Which frame asks for a prompt, and the prompts that wait for their frame's word.
  PromptWords prompt_words_;
  std::vector<std::shared_ptr<WaitingPrompt>> waiting_prompts_;
  // Cleared on destruction: a completion that arrives later finds no view to act on.
  std::shared_ptr<WebView2View*> alive_;
};

// Added to every document before the page API script: it takes chrome.webview's postMessage
// and message events before any page script can replace them, and relays the page API's calls
// ({"id", "call"} as text) and the shell's answers ({"id", "ok", "value" or "error"}).
std::string_view webview2_relay_script();

// The engine's report of a page process that ended, in the shell's words; nothing for a
// failure the page survives (a frame's or a utility process, a page that is only busy) and
// for the browser process, which the engine recovers from itself.
std::optional<std::string> process_failure_reason(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

// Added to every document, in every frame loaded from an address: prompt() first sends the
// frame's word (a fresh token) through the frame's own way to the shell, then asks the engine
// with the token at the head of its message (PromptWords).
std::string_view webview2_prompt_script();

// Added to every document, in every frame loaded from an address: print() does nothing.
std::string_view webview2_print_refusal_script();

// Runs work on a later turn of the thread's message loop, after delay at the soonest (a thread
// timer's callback comes through DispatchMessage like any message): what an engine event asks
// for that must not run inside the event.
void later(std::function<void()> work, std::chrono::milliseconds delay = {});

// At exit, before the windows go: every download under way is cancelled and its temporary
// file removed, waiting a moment for the engine to stop writing.
void cancel_unfinished_downloads();

}  // namespace webshell::win32
