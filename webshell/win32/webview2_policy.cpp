// What a page asks of the engine beyond showing itself, answered by the shell before the engine
// acts: following a link (judged in NavigationStarting, before anything is fetched), opening a
// window, a permission, a script dialog, its context menu.
#include <algorithm>
#include <string_view>

#include "text_win32.h"
#include "webshell/script_dialogs.h"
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

ScriptDialogKind script_dialog_kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT:
      return ScriptDialogKind::kAlert;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT:
      return ScriptDialogKind::kPrompt;
    case COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD:
      return ScriptDialogKind::kBeforeUnload;
    default:
      return ScriptDialogKind::kConfirm;
  }
}

// What a page's context menu keeps, as on the other platforms: editing where it applies, Reload,
// and Inspect (which the engine offers only with developer tools on). Back, Forward, the link,
// image and media items, Save, Print and Share do nothing here, lead away from the service or
// save without asking.
constexpr std::wstring_view kKeptMenuItems[] = {
    L"undo",      L"redo",  L"cut",    L"copy",          L"paste", L"pasteAndMatchStyle",
    L"selectAll", L"emoji", L"reload", L"inspectElement"};

bool kept(ICoreWebView2ContextMenuItem* item) {
  CoTaskString name;
  if (FAILED(item->get_Name(name.put())) || name.get() == nullptr) {
    return false;
  }
  return std::ranges::find(kKeptMenuItems, std::wstring_view(name.get())) !=
         std::end(kKeptMenuItems);
}

bool is_separator(ICoreWebView2ContextMenuItem* item) {
  COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
  return SUCCEEDED(item->get_Kind(&kind)) && kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
}

// Removes what the page's menu does not keep, and the separators left at the top, the bottom or
// next to each other; answers how many items are left.
UINT32 trim_context_menu(ICoreWebView2ContextMenuItemCollection* items) {
  UINT32 count = 0;
  if (FAILED(items->get_Count(&count))) {
    return 0;
  }
  bool previous_separator = true;
  for (UINT32 index = 0; index < count;) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    bool drop = true;
    if (SUCCEEDED(items->GetValueAtIndex(index, item.GetAddressOf()))) {
      bool separator = is_separator(item.Get());
      drop = separator ? previous_separator : !kept(item.Get());
      if (!drop) {
        previous_separator = separator;
      }
    }
    if (drop && SUCCEEDED(items->RemoveValueAtIndex(index))) {
      --count;
    } else {
      ++index;
    }
  }
  ComPtr<ICoreWebView2ContextMenuItem> last;
  if (count > 0 && SUCCEEDED(items->GetValueAtIndex(count - 1, last.GetAddressOf())) &&
      is_separator(last.Get()) && SUCCEEDED(items->RemoveValueAtIndex(count - 1))) {
    --count;
  }
  return count;
}
}  // namespace

Result<> WebView2View::install_context_menu() {
  ComPtr<ICoreWebView2_11> view11;
  if (FAILED(query(view_.Get(), IID_ICoreWebView2_11, view11))) {
    return {};  // a runtime without the event shows its own menu
  }
  auto requested = make_handler<ICoreWebView2ContextMenuRequestedEventHandler>(
      IID_ICoreWebView2ContextMenuRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) -> HRESULT {
        ComPtr<ICoreWebView2ContextMenuItemCollection> items;
        if (SUCCEEDED(args->get_MenuItems(items.GetAddressOf())) &&
            trim_context_menu(items.Get()) == 0) {
          // An empty menu is not shown at all.
          args->put_Handled(TRUE);
        }
        return S_OK;
      });
  EventRegistrationToken token{};
  if (HRESULT added = view11->add_ContextMenuRequested(requested.Get(), &token); FAILED(added)) {
    return fail("add_ContextMenuRequested failed (" + describe_hresult(added) + ")");
  }
  return {};
}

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
        std::string address = to_utf8(uri.get());
        if (!(*self)->client_.web_view_navigation(NavigationRequest::Kind::kFollow, address,
                                                  user != FALSE)) {
          args->put_Cancel(TRUE);
        } else {
          (*self)->last_address_ = std::move(address);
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
  // Answered as answer_for says; not accepting is the engine's "no". A prompt waits for its
  // frame's word (webview2_prompts.cpp) and is the policy's to show.
  auto dialog = make_handler<ICoreWebView2ScriptDialogOpeningEventHandler>(
      IID_ICoreWebView2ScriptDialogOpeningEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) -> HRESULT {
        COREWEBVIEW2_SCRIPT_DIALOG_KIND kind{};
        if (FAILED(args->get_Kind(&kind))) {
          return S_OK;
        }
        switch (answer_for(script_dialog_kind(kind))) {
          case ScriptDialogAnswer::kClose:
          case ScriptDialogAnswer::kLeave:
            args->Accept();
            break;
          case ScriptDialogAnswer::kAskPolicy:
            if (auto self = alive.lock()) {
              (*self)->open_prompt(args);
            }
            break;
          case ScriptDialogAnswer::kDecline:
            break;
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
        // The shell's answer holds for this request only: nothing is kept in the profile for the
        // next run (runtimes older than the setting do not save answers the host gave).
        ComPtr<ICoreWebView2PermissionRequestedEventArgs3> args3;
        if (SUCCEEDED(query(args, IID_ICoreWebView2PermissionRequestedEventArgs3, args3))) {
          args3->put_SavesInProfile(FALSE);
        }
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
