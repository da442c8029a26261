#pragma once

// The GTK 3 + WebKitGTK backend: one GtkApplicationWindow with one WebKitWebView per label.
// Its pieces live in one file per concern (windows, menus, built-in pages, bridge), all
// members of this class.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "glib_ptr.h"
#include "webshell/backend.h"
#include "webshell/script_dialogs.h"

namespace webshell::gtk {

class GtkBackend;
struct NativeWindow;
class TrayBus;
class TrayItem;
class Notifications;

// Removes the temporary files of downloads that have not finished: the shell is ending.
void remove_unfinished_downloads();

// What the layer's extension in a page process tells a view (page_messages_gtk.h).
// permissions_gtk.cpp: a frame of this origin is about to ask for this permission (by its
// Permissions API name).
void permission_asked(NativeWindow* native, const char* name, const char* origin);
// dialogs_gtk.cpp: a frame of this origin is about to call prompt(), under this token.
void prompt_asked(NativeWindow* native, const char* origin, const char* token);
// page_scale_gtk.cpp: gives the view the window's zoom, kept from shrinking below it by a low
// font resolution.
void apply_zoom(NativeWindow& native);
// navigation_gtk.cpp: a load of the view's top page was stopped before it was sent.
void load_stopped(NativeWindow* native, const char* uri);
// navigation_gtk.cpp: the engine itself dropped a frame's way to this address.
void address_dropped(NativeWindow* native, const char* uri);

// The pixels of an icon in a pixbuf of its own; empty for an icon that is not valid.
GObjectPtr<GdkPixbuf> pixbuf_from_icon(const Icon& icon);
// "CmdOrCtrl+Shift+/" → "<Primary>question": the menus' notation as GTK binds it.
Result<std::string> gtk_accelerator(std::string_view text);
// A label shown as written, with the mnemonic marked: GTK reads an underscore in a menu label
// as the mnemonic marker.
std::string literal_label(std::string_view label, std::string_view mnemonic = {});

struct NativeWindow {
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;  // owned by the window
  GtkWidget* box = nullptr;       // holds a page's menu bar, if any, above the view
  GtkWidget* page_menubar = nullptr;
  std::optional<std::uint64_t> page_menu;
  std::string requested_url;
  // The last address the view committed to: the engine forgets it when the page process ends,
  // and a reload or a utility window still needs it then.
  std::string committed_url;
  WindowOptions options;
  PhysicalSize last_size;
  PhysicalPosition last_position;
  int scale = 1;
  double zoom = 1.0;  // the page zoom the host asked for
  GtkBackend* backend = nullptr;

  // Web policy state (navigation_gtk.cpp, drops_gtk.cpp, fit_screen_gtk.cpp).
  std::string last_allowed_url;  // the last page the policy let this window show
  // Whether the latest navigation a frame of the page started came from a click or key press.
  bool navigation_gesture = false;
  bool fitted = false;  // the frame has been fitted into the work area once
  // Which frames lately said they were about to ask for a permission (permissions_gtk.cpp).
  struct PermissionAsk {
    PermissionKind kind = PermissionKind::kOther;
    std::string origin;
    std::chrono::steady_clock::time_point when;
  };
  std::deque<PermissionAsk> permission_asks;
  // The frames about to call prompt(), by the token their message starts with (dialogs_gtk.cpp).
  PromptWords prompt_words;
  // The load the page process stopped last, until it fails, and one that the policy allowed
  // after all, loaded once more (navigation_gtk.cpp).
  std::string stopped_url;
  std::string reloaded_after_stop;
  // Set while the engine reports the page process as not answering (web_process_gtk.cpp): the
  // wait before it is ended, and whether it was.
  struct FileDrag {
    bool active = false;    // files are being dragged over the view from outside
    bool dropping = false;  // dropped; waiting for the paths
    bool leave_pending = false;
    bool paths_known = false;
    std::vector<std::string> paths;
    double x = 0;
    double y = 0;
  } drag;
};

// A signal handler that is disconnected with its owner.
struct SignalWatch {
  GObjectPtr<GObject> source;
  gulong id = 0;
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();
};

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  void attach(BackendHost& host, const Context& context) override;
  int run() override;
  // Says that no display answered; the run's exit status.
  int no_display() const;
  void quit(int status) override;
  void hold() override;
  void release() override;
  SourceId add_timer(std::chrono::milliseconds delay, SourceCallback fire) override;
  SourceId add_waitable(Waitable waitable, SourceCallback ready) override;
  void remove_source(SourceId id) override;
  void prepare_window(std::string_view label) override;
  void discard_prepared(std::string_view label) override;

  Result<std::filesystem::path> resource_directory() override;
  Result<std::filesystem::path> executable() override;
  Result<std::filesystem::path> user_data_directory() override;
  Result<std::filesystem::path> temp_directory() override;
  Environment inherited_environment() override { return inherited_environment_; }

  Result<> create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Result<> show(std::string_view label) override;
  Result<> unminimize(std::string_view label) override;
  Result<> focus(std::string_view label) override;
  Result<> destroy(std::string_view label) override;
  Result<bool> is_focused(std::string_view label) override;
  Result<PhysicalSize> inner_size(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  Result<std::string> url(std::string_view label) override;
  Result<> evaluate_script(std::string_view label, std::string_view script) override;
  Result<> set_zoom(std::string_view label, double factor) override;
  Result<> navigate(std::string_view label, const WindowUrl& url) override;
  Result<> end_page_process(std::string_view label) override;

  // menu_gtk.cpp
  Result<> set_application_menu(const Menu& menu) override;

  // page_menu_gtk.cpp
  Result<> set_window_page_menu(std::string_view label, const PageMenu* menu) override;
  Result<> set_application_page_menu(const PageMenu* menu) override;
  Result<> popup_page_menu(std::string_view label,
                           const PageMenu& menu,
                           std::optional<ViewPoint> at) override;
  void update_page_menu(const PageMenu& menu) override;
  void forget_page_menu(std::uint64_t key) override;
  // A page's menu item was chosen, in a window or in a tray icon's menu.
  void activate_page_item(std::uint64_t key, std::optional<PredefinedItem> predefined);

  // tray_gtk.cpp
  Result<> set_tray_icon(std::uint64_t key, const TrayIconState& state) override;
  void remove_tray_icon(std::uint64_t key) override;
  Result<bool> tray_icon_hosted(std::uint64_t key) override;
  void report_tray_event(std::uint64_t key, const TrayEvent& event);

  // geometry_gtk.cpp
  Result<PhysicalPosition> outer_position(std::string_view label) override;
  Result<> set_outer_position(std::string_view label, PhysicalPosition position) override;
  Result<> set_inner_size(std::string_view label, PhysicalSize size) override;
  Result<bool> is_maximized(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_decorated(std::string_view label) override;
  Result<bool> is_fullscreen(std::string_view label) override;
  Result<bool> is_maximizable(std::string_view label) override;
  Result<PhysicalBounds> webview_bounds(std::string_view label) override;
  Result<> set_maximized(std::string_view label, bool maximized) override;
  Result<> set_decorated(std::string_view label, bool decorated) override;
  Result<> set_fullscreen(std::string_view label, bool fullscreen) override;
  std::vector<Monitor> monitors() override;
  bool can_position_windows() override;

  // bridge_gtk.cpp
  Result<std::string> title(std::string_view label) override;
  // Gives a new view's content manager the page API, and the view the bridge's handler.
  void install_bridge(const std::string& label,
                      WebKitWebView* view,
                      WebKitUserContentManager* content);
  void report_invoke(const Invocation& call, InvokeReply reply);

  // dialogs_gtk.cpp
  Result<> show_message_dialog(std::string_view label, const MessageDialog& dialog) override;
  void show_file_dialog(std::string_view label,
                        const FileDialog& dialog,
                        FileDialogDone done) override;
  // The engine's script dialogs: a prompt() of a frame the policy allows is asked as the
  // application's own question; everything else shows nothing.
  void connect_script_dialogs(NativeWindow* native);

  // queries_gtk.cpp: what pages may read beyond the above; the theme watch.
  Result<PhysicalPosition> inner_position(std::string_view label) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<WindowTraits> traits(std::string_view label) override;
  std::optional<Monitor> primary_monitor() override;
  Result<PhysicalPosition> cursor_position() override;
  Theme theme() override { return theme_; }
  Result<> toggle_devtools(std::string_view label) override;
  Result<Image> decode_image(std::span<const std::uint8_t> bytes) override;
  Result<Image> load_image(const std::filesystem::path& path) override;
  Result<std::filesystem::path> base_directory(BaseDirectory directory) override;

  // --- Web policy: what pages ask of the engine, each answered through the host. ---
  // website_data_gtk.cpp
  Result<> start_web_engine(const WebsiteData& data) override;
  // navigation_gtk.cpp
  void connect_navigation(NativeWindow* native);
  // downloads_gtk.cpp
  void connect_downloads(WebKitWebContext* context);
  // permissions_gtk.cpp
  void connect_permissions(NativeWindow* native);
  void connect_notification_permissions(WebKitWebContext* context);
  // web_process_gtk.cpp: the layer's extension in every page process, told the shown origins
  // when each process starts and whenever they change.
  void load_page_extension(WebKitWebContext* context);
  void web_policy_changed() override;
  // notifications_gtk.cpp: page notifications through the desktop's notification service.
  void connect_notifications(NativeWindow* native);
  bool notification_service_reachable();
  // permissions_gtk.cpp: tells the page processes the new answer.
  void notification_reachability_changed();
  Notifications& notifications();
  // drops_gtk.cpp
  void connect_drops(NativeWindow* native);
  // context_menu_gtk.cpp
  void connect_context_menu(NativeWindow* native);
  // page_scale_gtk.cpp: every window's zoom made up again when the font resolution changes.
  void watch_font_resolution();
  // fit_screen_gtk.cpp
  // Shrinks the default size, and the minimum where it must, to the monitor's work area.
  void fit_default_size(NativeWindow* native);
  // Once mapped: resizes and moves the frame into the work area where it overflows.
  void fit_frame(NativeWindow* native);
  BackendHost& host() { return *host_; }
  const Context& context() const { return *context_; }
  NativeWindow* window_of(WebKitWebView* view);
  NativeWindow* native_window(std::string_view label);

 private:
  // queries_gtk.cpp: the colour scheme from the settings portal where one answers, else from
  // GTK's own settings; a change is reported to the host.
  void watch_theme();
  void unwatch_theme();
  void update_theme();
  static void on_bus(GObject* source, GAsyncResult* result, gpointer data);
  static void on_portal_read(GObject* source, GAsyncResult* result, gpointer data);
  static void on_portal_changed(GDBusConnection* connection,
                                const gchar* sender,
                                const gchar* path,
                                const gchar* interface,
                                const gchar* signal,
                                GVariant* parameters,
                                gpointer data);
  static void on_gtk_theme_setting(GObject* settings, GParamSpec* param, gpointer data);

  // Runs fn on the window with this label and answers what it returns (nothing, a value or a
  // Result), or fails as every call on a missing window does.
  template <class Fn>
  auto with_window(std::string_view label, Fn&& fn) {
    using Answer = std::invoke_result_t<Fn, NativeWindow&>;
    using Out = std::conditional_t<std::is_void_v<Answer>, Result<>, Result<Answer>>;
    auto it = windows_.find(label);
    if (it == windows_.end()) {
      return Out(missing_window(label));
    }
    if constexpr (std::is_void_v<Answer>) {
      fn(*it->second);
      return Out();
    } else {
      return Out(fn(*it->second));
    }
  }
  static std::unexpected<Error> missing_window(std::string_view label);
  WebKitWebContext* web_context();
  // A web view with the bridge for this label, not yet in any window.
  GObjectPtr<WebKitWebView> new_view(const std::string& label);

  struct LoopSource {
    guint tag = 0;
    bool once = false;
    std::shared_ptr<SourceCallback> callback;
  };
  struct SourceRef {
    GtkBackend* backend;
    SourceId id;
  };
  static gboolean on_source(gpointer data);
  static gboolean on_waitable(gint fd, GIOCondition condition, gpointer data);
  void remove_all_sources();
  // Sets the web engine's switches for this machine in the process's environment.
  static void choose_renderer();

  // assets_gtk.cpp
  void register_built_in_scheme(WebKitWebContext* context);
  static std::string built_in_address(std::string_view path);
  static void on_built_in_request(WebKitURISchemeRequest* request, gpointer data);
  // Turns a built-in page's link to an action address into an action request of its window.
  static gboolean on_action_link(WebKitWebView* view,
                                 WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type,
                                 gpointer data);

  // Hands a window event to the host once the engine's current signal has returned, since the
  // host may navigate or close the view in answer; dropped if the window is gone by then.
  void post_window_event(std::string label, WindowEvent event);

  // web_process_gtk.cpp
  void watch_page_process(NativeWindow* native);
  static gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  static void on_initialize_extension(WebKitWebContext* context, gpointer data);
  GVariant* shown_origins_message();
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_page_process_ended(WebKitWebView* view,
                                    WebKitWebProcessTerminationReason reason,
                                    gpointer data);
  static void on_responsive_changed(WebKitWebView* view, GParamSpec* param, gpointer data);

  static void on_activate(GtkApplication* application, gpointer data);
  static gboolean on_signal(gint fd, GIOCondition condition, gpointer data);
  static void on_realize(GtkWidget* widget, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static void on_scale(GtkWidget* widget, GParamSpec* param, gpointer data);
  static void on_active(GtkWidget* widget, GParamSpec* param, gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);

  // menu_gtk.cpp
  struct MenuAction;
  static void on_menu_action(GSimpleAction* action, GVariant* parameter, gpointer data);
  void run_standard_item(StandardItem item);
  NativeWindow* active_window();
  Result<> add_menu_action(GMenu* section, const MenuItem& item);
  // Gives the application an (empty) menu bar model before any window exists.
  void install_menubar_model();

  // page_menu_gtk.cpp
  struct PageAction;
  struct PageModel {
    GObjectPtr<GMenu> model;
    PageMenu data;
  };
  static void on_page_action(GSimpleAction* action, GVariant* parameter, gpointer data);
  static void on_popup_deactivate(GtkMenuShell* shell, gpointer data);
  GObjectPtr<GIcon> page_icon(const PageMenuNode& node);
  void fill_page_menu(GMenu* target, const std::vector<PageMenuNode>& nodes);
  GMenu* page_model(const PageMenu& menu);
  void prune_page_models();
  void sync_page_actions();
  // Fills the shared menu bar model with the shell's menu or the page's that replaces it.
  void show_application_bar();
  // tray_gtk.cpp
  void update_tray_menus(const PageMenu& menu);

  BackendHost* host_ = nullptr;
  const Context* context_ = nullptr;
  Environment inherited_environment_;
  std::map<SourceId, LoopSource> sources_;
  SourceId next_source_ = 0;
  // What prepare_window() started, by label, until create_window() takes it: the view, and
  // with a running application its window, realised but never mapped, so the toolkit and the
  // engine have done their set-up (drivers, surfaces) before the window is wanted.
  struct PreparedView {
    GObjectPtr<WebKitWebView> view;
    GtkWidget* window = nullptr;  // holds the view once there; destroyed here unless taken
    GtkWidget* box = nullptr;
    PreparedView() = default;
    PreparedView(const PreparedView&) = delete;
    PreparedView& operator=(const PreparedView&) = delete;
    ~PreparedView();
  };
  std::map<std::string, std::unique_ptr<PreparedView>, std::less<>> prepared_;
  GObjectPtr<GtkApplication> application_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
  std::optional<int> exit_status_;
  GObjectPtr<GMenu> menubar_;
  std::vector<std::string> menu_actions_;  // names in the application's action map
  int next_menu_action_ = 0;
  GObjectPtr<GMenu> shell_bar_;  // the application menu as the shell installed it
  std::map<std::uint64_t, PageModel> page_models_;
  std::optional<std::uint64_t> app_page_menu_;
  std::vector<std::pair<std::uint64_t, GtkWidget*>> open_popups_;
  std::set<std::uint64_t> page_action_keys_;
  // Owned here alone; shared pointers only so that the constructor and destructor
  // (backend_gtk.cpp) need not see the tray's types (tray_gtk.cpp).
  std::shared_ptr<TrayBus> tray_bus_;  // before trays_: the icons go first
  std::map<std::uint64_t, std::shared_ptr<TrayItem>> trays_;
  std::shared_ptr<Notifications> notifications_;  // made on first use
  SignalWatch font_resolution_watch_;

  Theme theme_ = Theme::kLight;
  std::optional<std::uint32_t> portal_color_scheme_;  // 0 no preference, 1 dark, 2 light
  bool own_prefer_dark_ = false;                      // GTK's dark preference as the user set it
  bool prefer_dark_applied_ = false;                  // the setting holds the portal's preference
  GObjectPtr<GCancellable> portal_cancel_;
  GObjectPtr<GDBusConnection> bus_;
  guint portal_subscription_ = 0;
};

}  // namespace webshell::gtk
