// Where a window's pages may go. The engine's signals here do not say which frame a
// navigation is for, so four checks share the work:
// - a link or form, in any frame, is judged before anything is fetched (frames that load their
//   own content are not links and stay the page's business);
// - a load of the window's own page from an origin the policy never shows (script
//   navigations, redirects) is stopped in the page process before it is sent, by the layer's
//   extension there (web_process_gtk.cpp), and the policy hears of it here;
// - whatever the window's own page is about to show is judged when its answer arrives (file:
//   and data: addresses, a page of the shown origins that belongs to another window);
// - a page that committed without passing either (about:blank) is replaced by the last one
//   allowed.
// New windows are never created: an allowed request opens in the requesting window.

#include <utility>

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
    native->reloaded_after_stop.clear();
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

// A load the page process stopped fails in the engine ("cannot show the address"); its error
// page would commit in the window and be refused in turn. The window stays on what it shows.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  return !std::exchange(native->stopped_url, std::string()).empty();
}

}  // namespace

void load_stopped(NativeWindow* native, const char* uri) {
  native->stopped_url = uri;
  // Asked as the answer's arrival would have been: a refusal does what it does (the browser,
  // a line on standard error).
  if (!ask(native, NavigationRequest::Kind::kLoad, uri, native->navigation_gesture)) {
    return;
  }
  // Allowed after all: the page process had not heard of a change of the shown origins yet.
  // Told again, it loads the page; once, so that a disagreement cannot go round and round.
  if (std::exchange(native->reloaded_after_stop, uri) == uri) {
    return;
  }
  native->backend->web_policy_changed();
  webkit_web_view_load_uri(native->view, uri);
}

// The engine never asks about these: the policy hears of them as of a link that was not
// followed, so that what a refusal says is said.
void address_dropped(NativeWindow* native, const char* uri) {
  ask(native, NavigationRequest::Kind::kFollow, uri);
}

void GtkBackend::connect_navigation(NativeWindow* native) {
  g_signal_connect(native->view, "decide-policy", G_CALLBACK(on_navigation_decision), native);
  g_signal_connect(native->view, "create", G_CALLBACK(on_create), native);
  g_signal_connect(native->view, "load-changed", G_CALLBACK(on_navigation_committed), native);
  g_signal_connect(native->view, "load-failed", G_CALLBACK(on_load_failed), native);
}

}  // namespace webshell::gtk
