// A view's page process: the layer's extension inside it, what it asks for with a box of the
// engine's own, and its end. The extension applies the policy's shown origins before anything
// is sent and names the frames that ask for permissions or call prompt() (page_messages_gtk.h).
// At its end the engine keeps showing the last frame and ignores the page from then on; the
// application hears of it as a window event and decides what to do. A process that stops
// answering, or answers again, is told too; the layer's rule decides when to end it.

#include <cstring>
#include <utility>

#include "backend_gtk.h"
#include "page_messages_gtk.h"
#include "webshell/paths.h"

namespace webshell::gtk {

namespace {

std::string reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "the page process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "the page process exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the page process was ended by the shell";
  }
  return "the page process ended";
}

// The engine's credential box names another server beside the console's own address, and what
// the operator types there goes to that server. The shell's pages sign in to nothing: every
// request is cancelled, and the frame that asked shows its failed load.
gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

// The engine's print dialog is modal with a loop of its own: the console froze under it and
// the shell could not end until it closed. The engine does not say which frame called print(),
// and the console itself offers nothing to print, so no frame prints.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  return TRUE;
}

}  // namespace

GVariant* GtkBackend::shown_origins_message() {
  auto origins = host().backend_shown_origins();
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& origin : origins.value_or(std::vector<std::string>{})) {
    g_variant_builder_add(&list, "s", origin.c_str());
  }
  GVariantBuilder notifying;
  g_variant_builder_init(&notifying, G_VARIANT_TYPE_STRING_ARRAY);
  if (notification_service_reachable()) {
    for (const auto& origin : host().backend_notification_origins()) {
      g_variant_builder_add(&notifying, "s", origin.c_str());
    }
  }
  return g_variant_new(page_messages::kShownOriginsType, origins.has_value(), &list, &notifying);
}

void GtkBackend::on_initialize_extension(WebKitWebContext* context, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 self->shown_origins_message());
}

void GtkBackend::load_page_extension(WebKitWebContext* context) {
  // Beside the executable, in the bundle as in the build: never from a folder anybody else
  // could put a library into (the executable refuses such a folder before it loads this
  // module, module_loader_gtk.cpp).
  auto executable = paths::executable();
  if (!executable) {
    return;
  }
  auto folder = executable->parent_path() / page_messages::kExtensionFolder;
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_extension), this);
}

void GtkBackend::web_policy_changed() {
  if (web_context_) {
    webkit_web_context_send_message_to_all_extensions(
        web_context_.get(),
        webkit_user_message_new(page_messages::kShownOrigins, shown_origins_message()));
  }
}

gboolean GtkBackend::on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  const char* name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  auto is = [&](const char* wanted, const char* type) {
    return std::strcmp(name, wanted) == 0 && parameters != nullptr &&
           g_variant_is_of_type(parameters, G_VARIANT_TYPE(type));
  };
  if (is(page_messages::kPermissionAsked, page_messages::kPermissionAskedType)) {
    const char* kind = nullptr;
    const char* origin = nullptr;
    g_variant_get(parameters, "(&s&s)", &kind, &origin);
    permission_asked(native, kind, origin);
    return TRUE;
  }
  if (is(page_messages::kPromptAsked, page_messages::kPromptAskedType)) {
    const char* origin = nullptr;
    const char* token = nullptr;
    g_variant_get(parameters, "(&s&s)", &origin, &token);
    prompt_asked(native, origin, token);
    return TRUE;
  }
  if (is(page_messages::kLoadStopped, page_messages::kLoadStoppedType)) {
    const char* uri = nullptr;
    g_variant_get(parameters, "(&s)", &uri);
    load_stopped(native, uri);
    return TRUE;
  }
  return FALSE;
}

void GtkBackend::watch_page_process(NativeWindow* native) {
  g_signal_connect(native->view, "user-message-received", G_CALLBACK(on_page_message), native);
  g_signal_connect(native->view, "load-changed", G_CALLBACK(on_load_changed), native);
  g_signal_connect(native->view, "web-process-terminated", G_CALLBACK(on_page_process_ended),
                   native);
  g_signal_connect(native->view, "notify::is-web-process-responsive",
                   G_CALLBACK(on_responsive_changed), native);
  g_signal_connect(native->view, "authenticate", G_CALLBACK(on_authenticate), native);
  g_signal_connect(native->view, "print", G_CALLBACK(on_print), native);
}

void GtkBackend::on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->backend->host().backend_window_event(
      native->label,
      {webkit_web_view_get_is_web_process_responsive(view) ? WindowEvent::Kind::kPageResponsive
                                                           : WindowEvent::Kind::kPageUnresponsive});
}

Result<> GtkBackend::end_page_process(std::string_view label) {
  // The windows sharing the process end with it, and each hears of it.
  return with_window(
      label, [](NativeWindow& native) { webkit_web_view_terminate_web_process(native.view); });
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) {
    return;
  }
  if (const char* uri = webkit_web_view_get_uri(view); uri != nullptr && *uri != '\0') {
    static_cast<NativeWindow*>(data)->committed_url = uri;
  }
}

void GtkBackend::on_page_process_ended(WebKitWebView*,
                                       WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  WindowEvent ended{WindowEvent::Kind::kPageProcessEnded};
  ended.detail = reason_text(reason);
  // Told once the engine has finished with the ended process: a reload from inside its signal
  // can leave the view unpainted.
  native->backend->post_window_event(native->label, std::move(ended));
}

}  // namespace webshell::gtk
