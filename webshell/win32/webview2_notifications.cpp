// Page notifications (new Notification(...)). Whether one is shown is the shell's policy, asked
// about the sending origin exactly as a permission request for notifications is, so a page gets
// the answer it gets on Linux. One the policy refuses is taken from the engine (Handled, so its
// own notification UI shows nothing) and reported closed to the page, as the GTK backend does
// when nothing can show it; one it allows is shown by the engine's own UI.
#include "text_win32.h"
#include "webview2_view.h"

namespace webshell::win32 {

Result<> WebView2View::install_notifications() {
  ComPtr<ICoreWebView2_24> view24;
  if (FAILED(query(view_.Get(), IID_ICoreWebView2_24, view24))) {
    // An older runtime shows what the permission answer let through with its own UI.
    return {};
  }
  std::weak_ptr<WebView2View*> alive = alive_;
  auto received = make_handler<ICoreWebView2NotificationReceivedEventHandler>(
      IID_ICoreWebView2NotificationReceivedEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2NotificationReceivedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        CoTaskString origin;
        bool allowed = self && SUCCEEDED(args->get_SenderOrigin(origin.put())) &&
                       (*self)->client_.web_view_permission(PermissionKind::kNotifications,
                                                            to_utf8(origin.get()));
        if (!allowed) {
          // Handled first: the engine takes the host's report only for a notification the
          // host has taken.
          args->put_Handled(TRUE);
          ComPtr<ICoreWebView2Notification> notification;
          if (SUCCEEDED(args->get_Notification(&notification))) {
            notification->ReportClosed();
          }
        }
        return S_OK;
      });
  EventRegistrationToken token{};
  if (HRESULT added = view24->add_NotificationReceived(received.Get(), &token); FAILED(added)) {
    return fail("add_NotificationReceived failed (" + describe_hresult(added) + ")");
  }
  return {};
}

}  // namespace webshell::win32
