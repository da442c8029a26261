#include "backend_gtk.h"

#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "display_probe_gtk.h"
#include "module_gtk.h"
#include "module_stamp_gtk.h"
#include "page_messages_gtk.h"
#include "session_bus_gtk.h"
#include "webshell/paths.h"
#include "webshell/platform.h"
#include "webshell/posix.h"
#include "webshell/process.h"

namespace webshell::gtk {

namespace {

PhysicalSize physical(int width, int height, int scale) {
  return {static_cast<std::uint32_t>(std::max(width, 0) * scale),
          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

// The engine gives each view internal children of its own: a text view whose key bindings it
// borrows, and the inspector or a dialog while they are open. GTK destroys only a container's
// ordinary children, so the text view (with its buffer, styles and input method) outlived
// every closed window. Removed through the container, which the engine handles for each of
// them, they go with the view. Called before the view goes, while it still knows them.
void release_internal_children(WebKitWebView* view) {
  auto collect = [](GtkWidget* child, gpointer list) {
    static_cast<std::vector<GtkWidget*>*>(list)->push_back(child);
  };
  std::vector<GtkWidget*> all;
  std::vector<GtkWidget*> ordinary;
  gtk_container_forall(GTK_CONTAINER(view), collect, &all);
  gtk_container_foreach(GTK_CONTAINER(view), collect, &ordinary);
  for (GtkWidget* child : all) {
    if (std::ranges::find(ordinary, child) == ordinary.end()) {
      gtk_container_remove(GTK_CONTAINER(view), child);
    }
  }
}

// The toolkit's own switch for the accessibility bridge, read the way the bridge reads it.
bool accessibility_bridge_on() {
  const char* off = g_getenv("NO_AT_BRIDGE");
  return off == nullptr || std::atoi(off) != 1;
}

// The view is what takes the focus, and its accessible, the engine's link to the page's own
// tree, has no name: a screen reader announced an unnamed filler where the page begins. It
// carries the window's title. Asking for the accessible makes it, hence only for a bridge.
void name_view_for_screen_readers(GtkWindow* window, WebKitWebView* view) {
  const char* title = gtk_window_get_title(window);
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(view)), title != nullptr ? title : "");
}

}  // namespace

// The pixbuf owns a copy of the pixels: the options they come from do not outlive the call.
GObjectPtr<GdkPixbuf> pixbuf_from_icon(const Icon& icon) {
  if (!icon.valid()) {
    return nullptr;
  }
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(
      GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height)));
  if (!pixbuf) {
    return nullptr;
  }
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
  std::size_t row_bytes = std::size_t{icon.width} * 4;
  for (std::size_t y = 0; y < icon.height; ++y) {
    std::memcpy(pixels + y * stride, icon.rgba.data() + y * row_bytes, row_bytes);
  }
  return pixbuf;
}

namespace {

// Whether the machine has a GPU that the web engine could render with.
bool has_render_node() {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The environment is taken before the renderer switch is set: children get the one the shell
// was started with, not the switches of its engine.
GtkBackend::GtkBackend() : inherited_environment_(current_environment()) {
  choose_renderer();
  keep_off_absent_session_bus();
}

GtkBackend::~GtkBackend() {
  remove_all_sources();
  remove_unfinished_downloads();
}

// Without a GPU the engine's DMA-BUF renderer draws in software anyway and costs about 90 MiB
// and 100 ms for nothing. WebKitGTK offers the switch only as a variable, read by the engine
// when it starts; a value the user set wins. With a GPU the engine's defaults stay.
// Nor does the toolkit draw anything of the shell's with GL: without a GPU its start would
// load and set up the software GL stack only to choose a visual (about 100 ms on the way to
// the first window).
void GtkBackend::choose_renderer() {
  if (!has_render_node()) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("GDK_GL", "disable", 0);
  }
}

void GtkBackend::attach(BackendHost& host, const Context& context) {
  host_ = &host;
  context_ = &context;
  // The engine serves an inspector to whoever names a port in these; only --devtools may.
  if (!context.developer_tools) {
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    unsetenv("WEBKIT_INSPECTOR_SERVER");
  }
}

int GtkBackend::run() {
  // The window class is the application id, as the desktop entry's StartupWMClass and file
  // name; the Wayland app id is the application's id too. GTK names the application to screen
  // readers by the program name: the product's name.
  g_set_prgname(context_->identity.name.c_str());
  g_set_application_name(context_->identity.name.c_str());
  // The executable's start sequence (module_loader_gtk.cpp) has found the display answering
  // and run the launch step before it loaded this module; the toolkit starts here. Run without
  // it, the launch step runs once the loop is ready.
  //
  // An interrupted or terminated shell still ends through the event loop, so the exit
  // handlers stop the service and save state.
  // The shell's own handlers rather than the toolkit's, which hand a signal to the loop through
  // a helper thread: a later start's request answered in between would bring forward a window
  // about to close. Ahead of everything else the loop has ready in the same turn.
  guint signals = 0;
  if (auto listening = listen_for_termination_signals()) {
    signals = g_unix_fd_add_full(G_PRIORITY_HIGH, *listening, G_IO_IN, on_signal, this, nullptr);
  } else {
    std::fprintf(stderr, "%s\n", listening.error().message.c_str());
  }
  // Held while the module loaded (module_loader_gtk.cpp): the loop handles them from here on.
  release_termination_signals();
  // The toolkit asks the keyboard for this mask as it starts, and a compositor without a
  // keyboard makes GDK print a critical instead. It is the toolkit's own default, given here.
  gtk_accelerator_set_default_mod_mask(
      static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK |
                                   GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK));
  int status = 0;
  if (exit_status_) {
    // Ended before the loop could start: the toolkit is not needed at all.
  } else if (!gtk_init_check(nullptr, nullptr)) {
    status = no_display();
    exit_status_ = status;
  } else {
    // Set once the toolkit has started: its start derives the class from the program name.
    gdk_set_program_class(context_->identity.identifier.c_str());
    application_.reset(
        gtk_application_new(context_->identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
    g_signal_connect(application_.get(), "activate", G_CALLBACK(on_activate), this);
    status = g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
  }
  if (signals != 0) {
    g_source_remove(signals);
  }
  stop_listening_for_termination_signals();
  unwatch_theme();
  host_->backend_exit();
  remove_all_sources();
  prepared_.clear();
  while (!windows_.empty()) {
    gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->window));
  }
  return exit_status_ ? *exit_status_ : status;
}

int GtkBackend::no_display() const {
  std::fprintf(stderr, "%s\n", no_display_line(context_->identity.name).c_str());
  std::fflush(stderr);
  return 1;
}

void GtkBackend::hold() {
  if (application_) {
    g_application_hold(G_APPLICATION(application_.get()));
  }
}

void GtkBackend::release() {
  if (application_) {
    g_application_release(G_APPLICATION(application_.get()));
  }
}

SourceId GtkBackend::add_timer(std::chrono::milliseconds delay, SourceCallback fire) {
  SourceId id = ++next_source_;
  LoopSource& source = sources_[id];
  source.once = true;
  source.callback = std::make_shared<SourceCallback>(std::move(fire));
  source.tag = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())), on_source,
      new SourceRef{this, id}, [](gpointer data) { delete static_cast<SourceRef*>(data); });
  return id;
}

SourceId GtkBackend::add_waitable(Waitable waitable, SourceCallback ready) {
  SourceId id = ++next_source_;
  LoopSource& source = sources_[id];
  source.callback = std::make_shared<SourceCallback>(std::move(ready));
  source.tag = g_unix_fd_add_full(G_PRIORITY_DEFAULT, static_cast<int>(waitable),
                                  static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                                  on_waitable, new SourceRef{this, id},
                                  [](gpointer data) { delete static_cast<SourceRef*>(data); });
  return id;
}

void GtkBackend::remove_source(SourceId id) {
  auto node = sources_.extract(id);
  if (!node.empty()) {
    g_source_remove(node.mapped().tag);
  }
}

void GtkBackend::remove_all_sources() {
  // Callbacks dropped here may remove sources of their own: empty the table first.
  auto sources = std::move(sources_);
  sources_.clear();
  for (auto& [id, source] : sources) {
    g_source_remove(source.tag);
  }
  sources.clear();
}

gboolean GtkBackend::on_source(gpointer data) {
  auto* ref = static_cast<SourceRef*>(data);
  GtkBackend* self = ref->backend;
  auto it = self->sources_.find(ref->id);
  if (it == self->sources_.end()) {
    return G_SOURCE_REMOVE;
  }
  // A timer fires once: forget it before its callback runs, which may add a new one.
  auto callback = it->second.callback;
  self->sources_.erase(it);
  (*callback)();
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::on_waitable(gint, GIOCondition, gpointer data) {
  auto* ref = static_cast<SourceRef*>(data);
  GtkBackend* self = ref->backend;
  SourceId id = ref->id;
  auto it = self->sources_.find(id);
  if (it == self->sources_.end()) {
    return G_SOURCE_REMOVE;
  }
  // Kept alive while it runs, even if it removes its own source.
  auto callback = it->second.callback;
  (*callback)();
  return self->sources_.contains(id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

GtkBackend::PreparedView::~PreparedView() {
  if (view) {
    release_internal_children(view.get());
  }
  if (window != nullptr) {
    gtk_widget_destroy(window);
  }
}

void GtkBackend::prepare_window(std::string_view label) {
  if (prepared_.contains(label) || windows_.contains(label)) {
    return;
  }
  auto prepared = std::make_unique<PreparedView>();
  prepared->view = new_view(std::string(label));
  // A message to the page starts the web process without loading anything: no history entry,
  // and the window's first navigation stays in this process since it has committed no load.
  // Sent first, so the process starts while this thread realises the window below (the drawing
  // set-up loads the GL stack, which took 100-250 ms). Not a script: the engine makes a second
  // script heap in both processes for a script's result, and tears it down ten seconds later,
  // waking its threads while the shell idles.
  webkit_web_view_send_message_to_page(prepared->view.get(),
                                       webkit_user_message_new(page_messages::kStartPage, nullptr),
                                       nullptr, nullptr, nullptr);
  if (application_) {
    prepared->window = gtk_application_window_new(application_.get());
    prepared->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(prepared->box), GTK_WIDGET(prepared->view.get()), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(prepared->window), prepared->box);
    // Realising the view realises the window too, and sets up the engine's drawing for it.
    gtk_widget_realize(GTK_WIDGET(prepared->view.get()));
  }
  prepared_.emplace(std::string(label), std::move(prepared));
}

void GtkBackend::discard_prepared(std::string_view label) {
  if (auto it = prepared_.find(label); it != prepared_.end()) {
    prepared_.erase(it);
  }
}

GObjectPtr<WebKitWebView> GtkBackend::new_view(const std::string& label) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // A window opened beside others shares their page process: the pages are one application's,
  // from one origin. A process of its own for every utility window cost a launch and its memory
  // each time, and a window closed while its process was still starting left the engine's
  // connection to that process behind (a thread, a socket and an eventfd, about one in every
  // dozen quick open-and-close cycles).
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
  auto* view =
      related != nullptr
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                         "user-content-manager", content.get(), nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                         "user-content-manager", content.get(), nullptr));
  g_object_ref_sink(view);
  install_bridge(label, view, content.get());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, context_->developer_tools ? TRUE : FALSE);
  return GObjectPtr<WebKitWebView>(view);
}

void GtkBackend::quit(int status) {
  if (!exit_status_ || *exit_status_ == 0) {
    exit_status_ = status;
  }
  if (application_) {
    g_application_quit(G_APPLICATION(application_.get()));
  }
}

Result<std::filesystem::path> GtkBackend::resource_directory() {
  return gtk::resource_directory(*context_);
}
Result<std::filesystem::path> GtkBackend::executable() {
  return paths::executable();
}
Result<std::filesystem::path> GtkBackend::user_data_directory() {
  return paths::user_data_directory();
}
Result<std::filesystem::path> GtkBackend::temp_directory() {
  return paths::temp_directory();
}

Result<> GtkBackend::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label)) {
    return fail(fmt::format("a window labelled {} already exists", options.label));
  }
  if (options.url.kind == WindowUrl::Kind::kBuiltIn && !options.url.value.starts_with('/')) {
    return fail(fmt::format("the built-in page {} is not an absolute path", options.url.value));
  }
  auto native = std::make_unique<NativeWindow>();
  native->label = options.label;
  native->options = options;
  native->backend = this;
  native->requested_url = options.url.kind == WindowUrl::Kind::kBuiltIn
                              ? built_in_address(options.url.value)
                              : options.url.value;

  std::unique_ptr<PreparedView> prepared;
  if (auto node = prepared_.extract(options.label); !node.empty()) {
    prepared = std::move(node.mapped());
  }
  GtkWidget* widget = prepared && prepared->window != nullptr
                          ? std::exchange(prepared->window, nullptr)
                          : gtk_application_window_new(application_.get());
  native->window = GTK_WINDOW(widget);
  gtk_window_set_title(native->window, options.title.c_str());
  if (options.icon) {
    if (auto icon = pixbuf_from_icon(*options.icon)) {
      gtk_window_set_icon(native->window, icon.get());
    }
  }
  gtk_window_set_default_size(native->window,
                              static_cast<int>(std::lround(options.inner_size.width)),
                              static_cast<int>(std::lround(options.inner_size.height)));
  fit_default_size(native.get());  // sets the minimum too, within the screen

  GObjectPtr<WebKitWebView> view = prepared ? std::move(prepared->view) : new_view(options.label);
  native->view = view.get();
  // A box, so a page's own menu bar can stand above the view; the window holds the view from
  // here on. A prepared window has both already.
  if (prepared && prepared->box != nullptr) {
    native->box = prepared->box;
  } else {
    native->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(native->box), GTK_WIDGET(native->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widget), native->box);
  }
  view.reset();
  prepared.reset();
  if (accessibility_bridge_on()) {
    name_view_for_screen_readers(native->window, native->view);
    g_signal_connect(widget, "notify::title",
                     G_CALLBACK(+[](GtkWidget*, GParamSpec*, gpointer data) {
                       auto* named = static_cast<NativeWindow*>(data);
                       name_view_for_screen_readers(named->window, named->view);
                     }),
                     native.get());
  }
  // Connected here, whether the view was prepared or is new: the handlers need the window.
  // Action links of built-in pages first: they are requests to the shell, not navigations.
  g_signal_connect(native->view, "decide-policy", G_CALLBACK(on_action_link), native.get());
  connect_navigation(native.get());
  connect_permissions(native.get());
  connect_script_dialogs(native.get());
  connect_notifications(native.get());
  connect_drops(native.get());
  connect_context_menu(native.get());
  watch_page_process(native.get());

  g_signal_connect(widget, "realize", G_CALLBACK(on_realize), native.get());
  if (gtk_widget_get_realized(widget)) {
    on_realize(widget, native.get());  // prepared: realised before the handler was there
  }
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), native.get());
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), native.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), native.get());
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale), native.get());
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active), native.get());

  watch_font_resolution();
  apply_zoom(*native);

  NativeWindow* raw = native.get();
  windows_.emplace(options.label, std::move(native));
  webkit_web_view_load_uri(raw->view, raw->requested_url.c_str());

  host_->backend_window_created(options.label);
  if (windows_.contains(options.label)) {
    gtk_widget_show_all(widget);
    // The page is what a keyboard or screen-reader user works in: give it the focus, so the
    // first thing announced is the page and not the window's frame.
    gtk_widget_grab_focus(GTK_WIDGET(raw->view));
    gtk_window_present(raw->window);
    int width = 0;
    int height = 0;
    gtk_window_get_size(raw->window, &width, &height);
    raw->scale = gtk_widget_get_scale_factor(widget);
    raw->last_size = physical(width, height, raw->scale);
  }
  return {};
}

bool GtkBackend::has_window(std::string_view label) {
  return windows_.contains(label);
}

std::vector<std::string> GtkBackend::window_labels() {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) {
    labels.push_back(label);
  }
  return labels;
}

Result<> GtkBackend::show(std::string_view label) {
  return with_window(label,
                     [&](NativeWindow& native) { gtk_widget_show(GTK_WIDGET(native.window)); });
}

Result<> GtkBackend::unminimize(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) { gtk_window_deiconify(native.window); });
}

Result<> GtkBackend::focus(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    guint32 time = gtk_get_current_event_time();
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(native.window));
    if (gdk_window != nullptr && gtk_widget_get_visible(GTK_WIDGET(native.window))) {
      gdk_window_focus(gdk_window, time);
    } else {
      gtk_window_present_with_time(native.window, time);
    }
  });
}

Result<> GtkBackend::destroy(std::string_view label) {
  return with_window(label, [&](NativeWindow&) {
    // Removal is queued so the caller (often the page being closed) finishes its call first.
    struct Request {
      GtkBackend* backend;
      std::string label;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* request = static_cast<Request*>(data);
          if (auto it = request->backend->windows_.find(request->label);
              it != request->backend->windows_.end()) {
            gtk_widget_destroy(GTK_WIDGET(it->second->window));
          }
          return G_SOURCE_REMOVE;
        },
        new Request{this, std::string(label)},
        [](gpointer data) { delete static_cast<Request*>(data); });
  });
}

void GtkBackend::post_window_event(std::string label, WindowEvent event) {
  struct Pending {
    GtkBackend* backend;
    std::string label;
    WindowEvent event;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        if (pending->backend->windows_.contains(pending->label)) {
          pending->backend->host_->backend_window_event(pending->label, pending->event);
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{this, std::move(label), std::move(event)},
      [](gpointer data) { delete static_cast<Pending*>(data); });
}

Result<bool> GtkBackend::is_focused(std::string_view label) {
  return with_window(
      label, [&](NativeWindow& native) { return gtk_window_is_active(native.window) != FALSE; });
}

Result<PhysicalSize> GtkBackend::inner_size(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(native.window, &width, &height);
    return physical(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(native.window)));
  });
}

Result<double> GtkBackend::scale_factor(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(native.window)));
  });
}

Result<std::string> GtkBackend::url(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    const char* uri = webkit_web_view_get_uri(native.view);
    if (uri != nullptr && *uri != '\0') {
      return std::string(uri);
    }
    return native.committed_url.empty() ? native.requested_url : native.committed_url;
  });
}

Result<> GtkBackend::navigate(std::string_view label, const WindowUrl& url) {
  if (url.kind == WindowUrl::Kind::kBuiltIn && !url.value.starts_with('/')) {
    return fail(fmt::format("the built-in page {} is not an absolute path", url.value));
  }
  return with_window(label, [&](NativeWindow& native) {
    native.requested_url =
        url.kind == WindowUrl::Kind::kBuiltIn ? built_in_address(url.value) : url.value;
    webkit_web_view_load_uri(native.view, native.requested_url.c_str());
  });
}

Result<> GtkBackend::evaluate_script(std::string_view label, std::string_view script) {
  return with_window(label, [&](NativeWindow& native) {
    webkit_web_view_evaluate_javascript(native.view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Result<> GtkBackend::set_zoom(std::string_view label, double factor) {
  return with_window(label, [&](NativeWindow& native) {
    native.zoom = factor;
    apply_zoom(native);
  });
}

std::unexpected<Error> GtkBackend::missing_window(std::string_view label) {
  return fail(fmt::format("window {} not found", label));
}

WebKitWebContext* GtkBackend::web_context() {
  if (!web_context_) {
    // Nobody said where website data belongs: keep it in memory, write nothing.
    (void)start_web_engine({});
  }
  return web_context_.get();
}

NativeWindow* GtkBackend::native_window(std::string_view label) {
  auto it = windows_.find(label);
  return it != windows_.end() ? it->second.get() : nullptr;
}

NativeWindow* GtkBackend::window_of(WebKitWebView* view) {
  for (auto& [label, native] : windows_) {
    if (native->view == view) {
      return native.get();
    }
  }
  return nullptr;
}

void GtkBackend::on_activate(GtkApplication* application, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  // Hold the application while set-up runs: it creates the first window, and a failed
  // set-up must end the loop with its own status rather than by the window count.
  g_application_hold(G_APPLICATION(application));
  self->install_menubar_model();
  self->watch_theme();
  self->host_->backend_ready();
  g_application_release(G_APPLICATION(application));
}

gboolean GtkBackend::on_signal(gint fd, GIOCondition, gpointer data) {
  drain_termination_signals(fd);
  auto* self = static_cast<GtkBackend*>(data);
  self->host_->backend_exit_requested();
  self->quit(0);
  return G_SOURCE_CONTINUE;
}

void GtkBackend::on_realize(GtkWidget* widget, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  const WindowOptions& options = native->options;
  if (options.minimize == WindowButton::kShown && options.maximize == WindowButton::kShown) {
    return;
  }
  // Window managers read the allowed functions from the Motif hints; GDK_FUNC_ALL would
  // invert the meaning of the other bits, so name the allowed ones.
  int functions = GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_CLOSE;
  if (options.minimize == WindowButton::kShown) {
    functions |= GDK_FUNC_MINIMIZE;
  }
  if (options.maximize == WindowButton::kShown) {
    functions |= GDK_FUNC_MAXIMIZE;
  }
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean GtkBackend::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  if (!native->fitted && gtk_widget_get_mapped(widget)) {
    native->backend->fit_frame(native);
  }
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  gtk_window_get_size(native->window, &width, &height);
  gtk_window_get_position(native->window, &x, &y);
  int scale = gtk_widget_get_scale_factor(widget);
  PhysicalSize size = physical(width, height, scale);
  PhysicalPosition position{x * scale, y * scale};
  std::string label = native->label;
  BackendHost* host = native->backend->host_;
  if (size != native->last_size) {
    native->last_size = size;
    host->backend_window_event(label, {WindowEvent::Kind::kResized, size});
  }
  // A Wayland client is not told where its window stands; what GTK reports is no move.
  if (position != native->last_position && native->backend->can_position_windows()) {
    native->last_position = position;
    WindowEvent moved{WindowEvent::Kind::kMoved};
    moved.position = position;
    host->backend_window_event(label, moved);
  }
  return FALSE;
}

// A window switched to keeps the widget it had focused; one that had none gets the page.
void GtkBackend::on_active(GtkWidget*, GParamSpec*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  if (gtk_window_is_active(native->window) && gtk_window_get_focus(native->window) == nullptr) {
    gtk_widget_grab_focus(GTK_WIDGET(native->view));
  }
}

void GtkBackend::on_scale(GtkWidget* widget, GParamSpec*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  int scale = gtk_widget_get_scale_factor(widget);
  if (scale == native->scale) {
    return;
  }
  native->scale = scale;
  int width = 0;
  int height = 0;
  gtk_window_get_size(native->window, &width, &height);
  WindowEvent changed{WindowEvent::Kind::kScaleFactorChanged, physical(width, height, scale)};
  changed.scale_factor = scale;
  native->last_size = changed.size;
  native->backend->host_->backend_window_event(native->label, changed);
}

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->backend->host_->backend_window_event(native->label, {WindowEvent::Kind::kCloseRequested});
  return FALSE;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  GtkBackend* self = native->backend;
  std::string label = native->label;
  // The window's own destruction reaches the view only after this handler.
  release_internal_children(native->view);
  // Forget the window first so that listeners see it gone.
  auto node = self->windows_.extract(label);
  self->host_->backend_window_event(label, {WindowEvent::Kind::kDestroyed});
}

}  // namespace webshell::gtk

// Looked up by name when the executable loads the module (module_gtk.h): the stamp first.
extern "C" __attribute__((visibility("default"))) const char webshell_module_stamp[] =
    WEBSHELL_MODULE_STAMP;
extern "C" __attribute__((visibility("default"))) webshell::Backend* webshell_create_backend() {
  return new webshell::gtk::GtkBackend();
}
