// Dialogs for pages. None runs a nested main loop: the message box is left to the user, and the
// file chooser and a page's prompt() answer through their response signals, so the event loop
// (and a quit request) keeps going while a dialog is open.

#include <optional>
#include <string_view>

#include "backend_gtk.h"
#include "page_messages_gtk.h"
#include "webshell/script_dialogs.h"

namespace webshell::gtk {

namespace {

GtkMessageType message_type(MessageDialog::Kind kind) {
  switch (kind) {
    case MessageDialog::Kind::kInfo:
      return GTK_MESSAGE_INFO;
    case MessageDialog::Kind::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageDialog::Kind::kError:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

struct FileRequest {
  GObjectPtr<GtkFileChooserNative> chooser;
  FileDialogDone done;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileRequest> request(static_cast<FileRequest*>(data));
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* node = names; node != nullptr; node = node->next) {
      chosen.emplace_back(static_cast<const char*>(node->data));
    }
    g_slist_free_full(names, g_free);
  }
  FileDialogDone done = std::move(request->done);
  gtk_native_dialog_destroy(dialog);
  done(std::move(chosen));
}

// A prompt() shown to the operator, owned by its dialog box. The engine's dialog reaches back
// into its view when it is closed, so the view is held until then; the page's process waits
// for the answer, which is given exactly once: the typed text after OK, null on Cancel, on
// closing the box or its window, and when the page goes or its process ends meanwhile.
struct OpenPrompt {
  GObjectPtr<WebKitWebView> view;
  WebKitScriptDialog* dialog = nullptr;
  GtkWidget* entry = nullptr;
  std::vector<gulong> view_handlers;

  OpenPrompt(WebKitWebView* asking, WebKitScriptDialog* script_dialog)
      : view(GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(asking)))),
        dialog(webkit_script_dialog_ref(script_dialog)) {}
  OpenPrompt(const OpenPrompt&) = delete;
  OpenPrompt& operator=(const OpenPrompt&) = delete;
  ~OpenPrompt() {
    for (gulong handler : view_handlers) {
      g_signal_handler_disconnect(view.get(), handler);
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }
};

constexpr char kOpenPromptKey[] = "webshell-open-prompt";

void on_prompt_response(GtkDialog* box, gint response, gpointer) {
  auto* open = static_cast<OpenPrompt*>(g_object_get_data(G_OBJECT(box), kOpenPromptKey));
  if (open != nullptr && response == GTK_RESPONSE_OK) {
    webkit_script_dialog_prompt_set_text(open->dialog, gtk_entry_get_text(GTK_ENTRY(open->entry)));
  }
  gtk_widget_destroy(GTK_WIDGET(box));
}

void on_prompt_destroyed(GtkWidget* box, gpointer) {
  std::unique_ptr<OpenPrompt>(
      static_cast<OpenPrompt*>(g_object_steal_data(G_OBJECT(box), kOpenPromptKey)));
}

void show_prompt(NativeWindow* native,
                 WebKitWebView* view,
                 WebKitScriptDialog* dialog,
                 std::string_view message) {
  auto open = std::make_unique<OpenPrompt>(view, dialog);
  GtkWidget* box = gtk_message_dialog_new(
      native->window,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", std::string(message).c_str());
  gtk_window_set_title(GTK_WINDOW(box), native->backend->context().identity.name.c_str());
  open->entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(open->entry), webkit_script_dialog_prompt_get_default_text(dialog));
  gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))),
                   open->entry, FALSE, FALSE, 0);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The page that asked is gone once its view starts another load or its process ends.
  for (const char* signal : {"load-changed", "web-process-terminated"}) {
    open->view_handlers.push_back(
        g_signal_connect_swapped(view, signal, G_CALLBACK(gtk_widget_destroy), box));
  }
  g_signal_connect(box, "response", G_CALLBACK(on_prompt_response), nullptr);
  g_signal_connect(box, "destroy", G_CALLBACK(on_prompt_destroyed), nullptr);
  GtkWidget* entry = open->entry;
  g_object_set_data(G_OBJECT(box), kOpenPromptKey, open.release());
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(box));
}

// The layer's extension makes the tokens the shared rules read.
static_assert(page_messages::kPromptTokenLength == PromptWords::kTokenLength);

ScriptDialogKind kind_of(WebKitScriptDialog* dialog) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return ScriptDialogKind::kAlert;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return ScriptDialogKind::kConfirm;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return ScriptDialogKind::kPrompt;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      return ScriptDialogKind::kBeforeUnload;
  }
  return ScriptDialogKind::kConfirm;
}

// The engine cannot say which frame asks for a prompt; its own box would stand over the whole
// console under the console's address, and what the operator typed would go to that frame. So
// the frame is known only by the token the layer's extension gave it (page_messages_gtk.h).
// Handled dialogs that are not confirmed read false (confirm) and null (prompt).
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  switch (answer_for(kind_of(dialog))) {
    case ScriptDialogAnswer::kClose:
    case ScriptDialogAnswer::kDecline:
      break;
    case ScriptDialogAnswer::kLeave:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    case ScriptDialogAnswer::kAskPolicy: {
      const char* text = webkit_script_dialog_get_message(dialog);
      auto split = PromptWords::split(text != nullptr ? text : "");
      if (!split) {
        break;
      }
      auto origin = native->prompt_words.take(split->token);
      if (origin && native->backend->host().backend_prompt(
                        {.window_label = native->label, .origin = *origin})) {
        show_prompt(native, view, dialog, split->message);
      }
      break;
    }
  }
  return TRUE;
}

}  // namespace

void prompt_asked(NativeWindow* native, const char* origin, const char* token) {
  native->prompt_words.heard(token, origin);
}

void GtkBackend::connect_script_dialogs(NativeWindow* native) {
  g_signal_connect(native->view, "script-dialog", G_CALLBACK(on_script_dialog), native);
}

Result<> GtkBackend::show_message_dialog(std::string_view label, const MessageDialog& dialog) {
  return with_window(label, [&](NativeWindow& native) {
    GtkWidget* box = gtk_message_dialog_new(native.window, GTK_DIALOG_DESTROY_WITH_PARENT,
                                            message_type(dialog.kind), GTK_BUTTONS_OK, "%s",
                                            dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    if (dialog.closed) {
      auto closed = std::make_unique<std::function<void()>>(dialog.closed);
      g_signal_connect_data(
          box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
          }),
          closed.release(),
          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          GConnectFlags{});
    }
    gtk_widget_show(box);
  });
}

void GtkBackend::show_file_dialog(std::string_view label,
                                  const FileDialog& dialog,
                                  FileDialogDone done) {
  // done is moved into the request only once the window is found.
  auto shown = with_window(label, [&](NativeWindow& native) {
    bool save = dialog.mode == FileDialog::Mode::kSave;
    GtkFileChooserAction action = save               ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto request = std::make_unique<FileRequest>();
    request->chooser.reset(gtk_file_chooser_native_new(dialog.title.c_str(), native.window, action,
                                                       save ? "_Save" : "_Open", "_Cancel"));
    request->done = std::move(done);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->chooser.get());
    gtk_file_chooser_set_select_multiple(chooser, dialog.multiple ? TRUE : FALSE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (dialog.default_path) {
      const std::filesystem::path& path = *dialog.default_path;
      if (save && path.has_filename()) {
        if (path.has_parent_path()) {
          gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), request.get());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    (void)request.release();  // the response handler takes it back
  });
  if (!shown) {
    done(std::unexpected(shown.error()));
  }
}

}  // namespace webshell::gtk
