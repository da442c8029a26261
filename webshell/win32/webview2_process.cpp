// A failed engine process: the page's own process ending is what WebKit reports as the web
// process terminated, and the shell recovers the same way (reload once, then the stopped page).
// The browser process ending closes every view of the environment (the SDK's
// COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: "the app has to recreate a new
// WebView"), which the engine does. A page that stops responding is told to the shell, whose
// rule decides when to end it: the engine reports it every few seconds until it answers again,
// but never says that it has, so a script sent to the page finds out (it runs only once the
// page's process answers).
#include <utility>

#include "webview2_view.h"

namespace webshell::win32 {

std::optional<std::string> process_failure_reason(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return "the page process ended";
    default:
      // A child frame's, the GPU's or a utility process: the engine restarts it and the page
      // goes on.
      return std::nullopt;
  }
}

Result<> WebView2View::install_process_watch() {
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        if (!self || FAILED(args->get_ProcessFailedKind(&kind))) {
          return S_OK;
        }
        // The client posts the report to its event loop (as the GTK backend does): the
        // shell's reload is a navigation, which must not start inside the engine's own event.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          (*self)->client_.web_view_browser_ended();
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
          (*self)->client_.web_view_unresponsive();
          (*self)->probe_responsiveness();
        } else if (auto reason = process_failure_reason(kind)) {
          (*self)->probing_ = false;
          (*self)->client_.web_view_process_ended(*reason);
        }
        return S_OK;
      });
  if (HRESULT added = view_->add_ProcessFailed(failed.Get(), &token); FAILED(added)) {
    return fail("add_ProcessFailed failed (" + describe_hresult(added) + ")");
  }
  return {};
}

void WebView2View::probe_responsiveness() {
  if (probing_ || !view_) {
    return;
  }
  std::weak_ptr<WebView2View*> alive = alive_;
  auto answered = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
      IID_ICoreWebView2ExecuteScriptCompletedHandler, [alive](HRESULT, LPCWSTR) -> HRESULT {
        // Any completion, a failed one too, comes from a process that answers.
        if (auto self = alive.lock(); self && std::exchange((*self)->probing_, false)) {
          (*self)->client_.web_view_responsive();
        }
        return S_OK;
      });
  probing_ = SUCCEEDED(view_->ExecuteScript(L"0", answered.Get()));
}

}  // namespace webshell::win32
