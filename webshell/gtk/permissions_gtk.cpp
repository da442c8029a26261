// Permissions pages ask for, answered by the policy, and the same answer when a page only asks
// about the state (navigator.permissions, Notification.permission): granted or denied, never a
// prompt that nobody will show. The engine names only the top page's origin, also when a frame
// inside it asks; the layer's extension tells which frames are about to ask, and a request is
// judged by each of them: granted only if every frame that asked for it lately may have it, and
// refused when no frame said it asked (a request that went around the extension). Notifications
// that are allowed go to the desktop's notification service (notifications_gtk.cpp). A page
// process keeps the engine's answer about notifications for its life, so the engine hears the
// policy's alone; what pages read follows the service too (denied while none can be reached),
// and each notification is judged as it comes, closed at once when nothing can show it.

#include <chrono>

#include "backend_gtk.h"
#include "page_messages_gtk.h"

namespace webshell::gtk {

namespace {

PermissionKind kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    return PermissionKind::kNotifications;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    return PermissionKind::kGeolocation;
  }
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_video_device(media) ? PermissionKind::kCamera
                                                                   : PermissionKind::kMicrophone;
  }
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    return PermissionKind::kClipboardRead;
  }
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    return PermissionKind::kPointerLock;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    return PermissionKind::kDeviceInfo;
  }
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    return PermissionKind::kWebsiteData;
  }
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) {
    return PermissionKind::kMediaKeySystem;
  }
  return PermissionKind::kOther;
}

PermissionKind kind_of(const char* name) {
  return permission_kind_named(name != nullptr ? name : "");
}

// How long a frame's word that it is about to ask counts: the request follows at once, but a
// page process under load may take a while to send it.
constexpr auto kAskCounts = std::chrono::seconds(10);

// The policy's answer for every frame that lately said it would ask for this kind; no such
// frame, no permission.
bool allowed_for_askers(NativeWindow* native, PermissionKind kind) {
  auto now = std::chrono::steady_clock::now();
  auto& asks = native->permission_asks;
  while (!asks.empty() && now - asks.front().when > kAskCounts) {
    asks.pop_front();
  }
  bool asked = false;
  bool allowed = true;
  for (const auto& ask : asks) {
    if (ask.kind == kind) {
      asked = true;
      allowed = allowed && native->backend->host().backend_permission({
                               .window_label = native->label,
                               .origin = ask.origin,
                               .kind = kind,
                           });
    }
  }
  allowed = asked && allowed;
  // A refusal answers every frame that had asked: a frame that may have the permission asks
  // afresh and is judged alone. A grant stands for the engine's later steps of the same
  // request (a media request asks about the state first).
  if (!allowed) {
    std::erase_if(asks, [kind](const auto& ask) { return ask.kind == kind; });
  }
  return allowed;
}

// The engine's answer to a request stands for the rest of the page process's life: for
// notifications, the policy's word without the service's, which may come or go meanwhile.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  if (allowed_for_askers(native, kind_of(request))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean on_query_permission_state(WebKitWebView* view,
                                   WebKitPermissionStateQuery* query,
                                   gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  const char* name = webkit_permission_state_query_get_name(query);
  PermissionKind kind = kind_of(name);
  // What the page reads now: notifications only while something can show them.
  bool allowed =
      allowed_for_askers(native, kind) &&
      (kind != PermissionKind::kNotifications || native->backend->notification_service_reachable());
  // Before the answer, on the same way to the page process: the page reads this answer, not
  // the engine's "prompt" for a refusal.
  webkit_web_view_send_message_to_page(
      view,
      webkit_user_message_new(
          page_messages::kPermissionState,
          g_variant_new(page_messages::kPermissionStateType, name != nullptr ? name : "",
                        allowed ? "granted" : "denied")),
      nullptr, nullptr, nullptr);
  webkit_permission_state_query_finish(
      query, allowed ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

// The origins the policy grants, whether or not a notification service is there now: a page
// process started without one could otherwise never notify once one comes.
void on_initialize_notifications(WebKitWebContext* context, gpointer data) {
  GList* origins = nullptr;
  for (const auto& origin : static_cast<GtkBackend*>(data)->host().backend_notification_origins()) {
    origins = g_list_prepend(origins, webkit_security_origin_new_for_uri(origin.c_str()));
  }
  webkit_web_context_initialize_notification_permissions(context, origins, nullptr);
  g_list_free_full(origins, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

}  // namespace

void permission_asked(NativeWindow* native, const char* name, const char* origin) {
  native->permission_asks.push_back({
      .kind = kind_of(name),
      .origin = origin,
      .when = std::chrono::steady_clock::now(),
  });
  // A page that keeps asking keeps only its latest words.
  constexpr std::size_t kKept = 64;
  if (native->permission_asks.size() > kKept) {
    native->permission_asks.pop_front();
  }
}

void GtkBackend::connect_permissions(NativeWindow* native) {
  g_signal_connect(native->view, "permission-request", G_CALLBACK(on_permission_request), native);
  g_signal_connect(native->view, "query-permission-state", G_CALLBACK(on_query_permission_state),
                   native);
}

void GtkBackend::connect_notification_permissions(WebKitWebContext* context) {
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_notifications), this);
  // The first question starts watching the service: asked now, the answer is in before the
  // first page process starts.
  notification_service_reachable();
}

// A notification service came or went: what pages read of the permission changes with it.
void GtkBackend::notification_reachability_changed() {
  web_policy_changed();
}

}  // namespace webshell::gtk
