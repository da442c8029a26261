// What a page asks of the engine beyond showing itself, answered by the shell before the engine
// acts: following a link (judged in NavigationStarting, before anything is fetched), opening a
// window, a permission, a script dialog.
#include "text_win32.h"
#include "webview2_view.h"

namespace webshell::win32 {

namespace {
PermissionKind permission_kind(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
      return PermissionKind::kMicrophone;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return PermissionKind::kCamera;
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
      return PermissionKind::kGeolocation;
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
      return PermissionKind::kNotifications;
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
      return PermissionKind::kClipboardRead;
    default:
      return PermissionKind::kOther;
  }
}
}  // namespace

Result<> WebView2View::install_navigation() {
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto starting = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        CoTaskString uri;
        if (!self || FAILED(args->get_Uri(uri.put()))) {
          return S_OK;
        }
        BOOL user = FALSE;
        (void)args->get_IsUserInitiated(&user);
        if (!(*self)->client_.web_view_navigation(NavigationRequest::Kind::kFollow,
                                                  to_utf8(uri.get()), user != FALSE)) {
          args->put_Cancel(TRUE);
        }
        return S_OK;
      });
  if (HRESULT added = view_->add_NavigationStarting(starting.Get(), &token); FAILED(added)) {
    return fail("add_NavigationStarting failed (" + describe_hresult(added) + ")");
  }
  // No page opens an engine window of its own: an allowed new window shows its address in the
  // requesting window, a refused one goes wherever the shell's policy sends it.
  auto new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        args->put_Handled(TRUE);
        auto self = alive.lock();
        CoTaskString uri;
        if (!self || FAILED(args->get_Uri(uri.put()))) {
          return S_OK;
        }
        std::string address = to_utf8(uri.get());
        BOOL user = FALSE;
        (void)args->get_IsUserInitiated(&user);
        if ((*self)->client_.web_view_navigation(NavigationRequest::Kind::kNewWindow, address,
                                                 user != FALSE)) {
          (void)(*self)->navigate(address);
        }
        return S_OK;
      });
  if (HRESULT added = view_->add_NewWindowRequested(new_window.Get(), &token); FAILED(added)) {
    return fail("add_NewWindowRequested failed (" + describe_hresult(added) + ")");
  }
  // alert() shows nothing and returns; confirm() and prompt() answer "no" (the page API script
  // replaces them for the shell's own pages); leaving a page is not held up by beforeunload.
  auto dialog = make_handler<ICoreWebView2ScriptDialogOpeningEventHandler>(
      IID_ICoreWebView2ScriptDialogOpeningEventHandler,
      [](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) -> HRESULT {
        COREWEBVIEW2_SCRIPT_DIALOG_KIND kind{};
        if (SUCCEEDED(args->get_Kind(&kind)) &&
            (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT ||
             kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD)) {
          args->Accept();
        }
        return S_OK;
      });
  if (HRESULT added = view_->add_ScriptDialogOpening(dialog.Get(), &token); FAILED(added)) {
    return fail("add_ScriptDialogOpening failed (" + describe_hresult(added) + ")");
  }
  return {};
}

Result<> WebView2View::install_permissions() {
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto requested = make_handler<ICoreWebView2PermissionRequestedEventHandler>(
      IID_ICoreWebView2PermissionRequestedEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        COREWEBVIEW2_PERMISSION_KIND kind{};
        CoTaskString uri;
        bool allowed =
            self && SUCCEEDED(args->get_PermissionKind(&kind)) &&
            SUCCEEDED(args->get_Uri(uri.put())) &&
            (*self)->client_.web_view_permission(permission_kind(kind), to_utf8(uri.get()));
        // Denied by default: whatever could not be asked is refused.
        args->put_State(allowed ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                : COREWEBVIEW2_PERMISSION_STATE_DENY);
        return S_OK;
      });
  if (HRESULT added = view_->add_PermissionRequested(requested.Get(), &token); FAILED(added)) {
    return fail("add_PermissionRequested failed (" + describe_hresult(added) + ")");
  }
  return {};
}

}  // namespace webshell::win32
