// The end of a view's page process. The engine keeps showing the last frame and ignores the
// page from then on; the application hears of it as a window event and decides what to do.

#include "backend_gtk.h"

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

}  // namespace

void GtkBackend::watch_page_process(NativeWindow* native) {
  g_signal_connect(native->view, "load-changed", G_CALLBACK(on_load_changed), native);
  g_signal_connect(native->view, "web-process-terminated", G_CALLBACK(on_page_process_ended),
                   native);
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
