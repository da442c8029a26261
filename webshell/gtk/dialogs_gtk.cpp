// Dialogs for pages. Neither kind runs a nested main loop: the message box is left to the user
// and the file chooser answers through its response signal, so the event loop (and a quit
// request) keeps going while a dialog is open.

#include "backend_gtk.h"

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

}  // namespace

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
