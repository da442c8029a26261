/* The engine's own round trip for bench/run: the floor's window with one script message
 * handler that answers every message with its own value at once, and the measuring script
 * (the file in argv[2]) in the page. No bridge can cross the engine faster than this. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean on_echo(WebKitUserContentManager* content,
                        JSCValue* message,
                        WebKitScriptMessageReply* reply,
                        gpointer data) {
  (void)content;
  (void)data;
  webkit_script_message_reply_return_value(reply, message);
  return TRUE;
}

int main(int argc, char** argv) {
  gchar* script = NULL;
  if (argc != 3 || !g_file_get_contents(argv[2], &script, NULL, NULL)) {
    g_printerr("usage: %s URL SCRIPT-FILE\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", NULL);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), NULL);
  WebKitUserScript* measure =
      webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
  webkit_user_content_manager_add_script(content, measure);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
