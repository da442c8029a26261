// Files dragged onto a window from outside never reach the engine, which would navigate to
// them. The view takes the drag itself and hands its page drag-enter, drag-over, drag-leave
// and drag-drop events with the absolute paths; drags inside the page stay the engine's.

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

constexpr auto kUriList = "text/uri-list";

// Walks the drag's offered targets for text/uri-list; a drag offering only text or images is left
// to the engine.
bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) {
      return true;
    }
  }
  return false;
}

// A source widget exists only when the drag started in this process, so a null one together with a
// URI list marks files from another application.
bool from_outside(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

void report(NativeWindow* native, DragEvent::Kind kind) {
  DragEvent event{.kind = kind, .position = {native->drag.x, native->drag.y}};
  // Paths are sent only with enter and drop; over and leave carry just the position.
  if (kind == DragEvent::Kind::kEnter || kind == DragEvent::Kind::kDrop) {
    for (const auto& path : native->drag.paths) {
      event.paths.emplace_back(path);
    }
  }
  native->backend->host().backend_drag(native->label, event);
}

void finish_drop(NativeWindow* native, GdkDragContext* context, guint time) {
  report(native, DragEvent::Kind::kDrop);
  // The drop is reported as successful and no deletion of the source is asked for; clearing drag
  // afterwards lets the next drag start again from its first motion.
  gtk_drag_finish(context, TRUE, FALSE, time);
  native->drag = {};
}

gboolean on_drag_motion(GtkWidget* widget,
                        GdkDragContext* context,
                        gint x,
                        gint y,
                        guint time,
                        gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  // Returning FALSE leaves the motion to the view's own drag handling.
  if (!from_outside(context)) {
    return FALSE;
  }
  native->drag.x = x;
  native->drag.y = y;
  // A motion after a drag-leave cancels the leave queued on the idle loop, since the pointer is
  // back over the view.
  native->drag.leave_pending = false;
  if (!native->drag.active) {
    native->drag.active = true;
    // drag-enter goes out once the paths have arrived.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  } else if (native->drag.paths_known) {
    // Over goes out only once the paths are known, so the page never sees over before enter.
    report(native, DragEvent::Kind::kOver);
  }
  // Accepting as a copy tells the source that the files stay where they are.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget,
                           GdkDragContext* context,
                           gint,
                           gint,
                           GtkSelectionData* selection,
                           guint,
                           guint time,
                           gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  // Data for a drag this view did not take belongs to the engine.
  if (!native->drag.active) {
    return;
  }
  // Stopping the emission keeps the view's own handler from receiving the URI list.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  native->drag.paths.clear();
  char** uris = gtk_selection_data_get_uris(selection);
  for (char** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    // Only local files have a path; other addresses are not handed on.
    if (GMallocPtr<char> path{g_filename_from_uri(*uri, nullptr, nullptr)}) {
      native->drag.paths.emplace_back(path.get());
    }
  }
  g_strfreev(uris);
  // Data can arrive twice, once for the first motion and once requested by a drop; enter goes out
  // only the first time.
  bool first = !native->drag.paths_known;
  native->drag.paths_known = true;
  if (native->drag.dropping) {
    finish_drop(native, context, time);
  } else if (first) {
    report(native, DragEvent::Kind::kEnter);
  }
}

gboolean on_drag_drop(GtkWidget* widget,
                      GdkDragContext* context,
                      gint x,
                      gint y,
                      guint time,
                      gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  // Only a drag that a motion already took is handled here; others are left to the view.
  if (!native->drag.active) {
    return FALSE;
  }
  native->drag.x = x;
  native->drag.y = y;
  native->drag.leave_pending = false;
  native->drag.dropping = true;
  // If the paths are still on their way, the drop waits for on_drag_data_received, which sees
  // dropping set and finishes it.
  if (native->drag.paths_known) {
    finish_drop(native, context, time);
  } else {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  }
  return TRUE;
}

// GTK also sends drag-leave right before drag-drop, so the leave is reported only when no
// drop follows on the same turn of the loop.
void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  if (!native->drag.active) {
    return;
  }
  // Keeps the engine's own drag-leave handling from running for this drag.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  native->drag.leave_pending = true;
  // Pending holds the window's label rather than its pointer, so a window closed before the idle
  // turn is looked up anew and skipped.
  struct Pending {
    GtkBackend* backend;
    std::string label;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        NativeWindow* native = pending->backend->native_window(pending->label);
        // A drop or a fresh motion in the meantime clears the leave, so only a drag that really
        // left is reported and reset.
        if (native != nullptr && native->drag.leave_pending && !native->drag.dropping) {
          report(native, DragEvent::Kind::kLeave);
          native->drag = {};
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{native->backend, native->label},
      [](gpointer data) { delete static_cast<Pending*>(data); });
}

}  // namespace

// Each handler gets the window's NativeWindow as its data, so that window must outlive the view's
// signals.
void GtkBackend::connect_drops(NativeWindow* native) {
  GtkWidget* view = GTK_WIDGET(native->view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), native);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), native);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), native);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), native);
}

}  // namespace webshell::gtk
