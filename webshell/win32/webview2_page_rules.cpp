// What a page may not start in a shell window, and when a page is gone, as the engine tells it:
// - A new document is heard of at ContentLoading, which comes before any of its scripts run and
//   never for a change within the document (a fragment, history.pushState); NavigationCompleted
//   comes after the page's own scripts, too late to release what the page before it made.
// - The engine's credential box would name another server beside the console's address, and
//   what the operator typed there would go to that server. The shell's pages sign in to
//   nothing: every request is cancelled, and the frame that asked shows its failed load.
// - The engine has no event for a page's print(): its print dialog would come over the console
//   with no click. A script that runs first in every document makes print() do nothing.
#include "text_win32.h"
#include "webview2_view.h"

namespace webshell::win32 {

std::string_view webview2_print_refusal_script() {
  // Own and not configurable on the window, so no later script can put the engine's back.
  return R"JS((() => {
  try {
    Object.defineProperty(window, "print", {
      value: function print() {},
      writable: false,
      configurable: false,
      enumerable: true,
    });
  } catch (e) {}
})();)JS";
}

Result<> WebView2View::install_page_rules() {
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto loading = make_handler<ICoreWebView2ContentLoadingEventHandler>(
      IID_ICoreWebView2ContentLoadingEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
        // An error page too: the document before it is gone all the same.
        if (auto self = alive.lock()) {
          (*self)->probing_ = false;
          // The document whose prompt waited for its word is gone.
          (*self)->drop_waiting_prompts();
          (*self)->client_.web_view_page_committed();
        }
        return S_OK;
      });
  if (HRESULT added = view_->add_ContentLoading(loading.Get(), &token); FAILED(added)) {
    return fail("add_ContentLoading failed (" + describe_hresult(added) + ")");
  }

  // Every runtime the shell accepts has the event; without a handler the engine would ask.
  ComPtr<ICoreWebView2_10> view10;
  if (HRESULT got = query(view_.Get(), IID_ICoreWebView2_10, view10); FAILED(got)) {
    return fail("ICoreWebView2_10 failed (" + describe_hresult(got) + ")");
  }
  auto authenticate = make_handler<ICoreWebView2BasicAuthenticationRequestedEventHandler>(
      IID_ICoreWebView2BasicAuthenticationRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2BasicAuthenticationRequestedEventArgs* args) -> HRESULT {
        args->put_Cancel(TRUE);
        return S_OK;
      });
  if (HRESULT added = view10->add_BasicAuthenticationRequested(authenticate.Get(), &token);
      FAILED(added)) {
    return fail("add_BasicAuthenticationRequested failed (" + describe_hresult(added) + ")");
  }

  for (std::string_view script : {webview2_print_refusal_script(), webview2_prompt_script()}) {
    if (HRESULT added =
            view_->AddScriptToExecuteOnDocumentCreated(to_wide(script).c_str(), nullptr);
        FAILED(added)) {
      return fail("AddScriptToExecuteOnDocumentCreated failed (" + describe_hresult(added) + ")");
    }
  }
  return {};
}

}  // namespace webshell::win32
