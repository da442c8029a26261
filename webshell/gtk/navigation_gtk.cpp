// Where a window's pages may go. The engine does not say which frame a navigation is for, so
// three checks share the work:
// - a link or form, in any frame, is judged before anything is fetched (frames that load their
//   own content are not links and stay the page's business);
// - whatever the window's own page is about to show is judged when its answer arrives (script
//   navigations, redirects, file: and data: addresses);
// - a page that committed without passing either (about:blank) is replaced by the last one
//   allowed.
// New windows are never created: an allowed request opens in the requesting window.

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

bool ask(NativeWindow* native,
         NavigationRequest::Kind kind,
         const char* uri,
         bool user_gesture = false) {
  return native->backend->host().backend_navigation({
      .kind = kind,
      .window_label = native->label,
      .url = uri != nullptr ? uri : "",
      .home_url = native->requested_url,
      .user_gesture = user_gesture,
  });
}

gboolean on_navigation_decision(WebKitWebView* view,
                                WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type,
                                gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
      bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
      native->navigation_gesture = gesture;
      if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
          kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
        return FALSE;
      }
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!ask(native, NavigationRequest::Kind::kFollow, uri, gesture)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
      webkit_policy_decision_ignore(decision);
      if (ask(native, NavigationRequest::Kind::kNewWindow, uri.c_str(), gesture)) {
        webkit_web_view_load_uri(view, uri.c_str());
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        return FALSE;
      }
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!ask(native, NavigationRequest::Kind::kLoad, uri, native->navigation_gesture)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// window.open() comes here without a policy decision; nothing is created either way.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  if (uri != nullptr && *uri != '\0' &&
      ask(native, NavigationRequest::Kind::kNewWindow, uri, gesture)) {
    webkit_web_view_load_uri(view, uri);
  }
  return nullptr;
}

void on_navigation_committed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) {
    return;
  }
  auto* native = static_cast<NativeWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && ask(native, NavigationRequest::Kind::kShown, uri)) {
    native->last_allowed_url = uri;
    native->backend->host().backend_window_event(native->label,
                                                 {WindowEvent::Kind::kPageCommitted});
    return;
  }
  webkit_web_view_stop_loading(view);
  std::string back =
      native->last_allowed_url.empty() ? native->requested_url : native->last_allowed_url;
  // Never round and round: a window whose own address is refused stays as it is.
  if (uri == nullptr || back != uri) {
    webkit_web_view_load_uri(view, back.c_str());
  }
}

}  // namespace

void GtkBackend::connect_navigation(NativeWindow* native) {
  g_signal_connect(native->view, "decide-policy", G_CALLBACK(on_navigation_decision), native);
  g_signal_connect(native->view, "create", G_CALLBACK(on_create), native);
  g_signal_connect(native->view, "load-changed", G_CALLBACK(on_navigation_committed), native);
}

}  // namespace webshell::gtk
