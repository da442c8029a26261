#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/context.h"
#include "webshell/desktop.h"
#include "webshell/error.h"
#include "webshell/event_loop.h"
#include "webshell/geometry.h"
#include "webshell/image.h"
#include "webshell/menu.h"
#include "webshell/page_menu.h"
#include "webshell/plugin.h"
#include "webshell/process.h"
#include "webshell/web_policy.h"
#include "webshell/window.h"

namespace webshell {

// What a backend reports to the application that owns it. Every call arrives on the
// event-loop thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The display answers but the toolkit has not started: work that needs neither windows nor
  // the toolkit (starting a helper process) runs here and overlaps the toolkit's own start. A
  // backend with no such moment leaves it out; backend_ready() then does that work first.
  virtual void backend_starting() = 0;
  // The event loop is running and no window exists yet.
  virtual void backend_ready() = 0;
  // A window has been created and is about to be shown.
  virtual void backend_window_created(const std::string& label) = 0;
  virtual void backend_window_event(const std::string& label, const WindowEvent& event) = 0;
  // A text item of the application menu was activated.
  virtual void backend_menu_activated(const std::string& id) = 0;
  // An item of a menu a page built was chosen (pointer, keyboard or accelerator).
  virtual void backend_page_menu_activated(std::uint64_t item_key) = 0;
  // The tray's host reported something done to a tray icon.
  virtual void backend_tray_event(std::uint64_t tray_key, const TrayEvent& event) = 0;
  // The event loop has ended; windows that were open still exist.
  virtual void backend_exit() = 0;
  // A page called the shell. The window label and origins come from the engine, never from
  // the page. reply is called exactly once, possibly later.
  virtual void backend_invoke(const Invocation& call, InvokeReply reply) = 0;

  // Application-wide happenings that pages may listen to.
  // The desktop's colour-scheme preference has changed to this one.
  virtual void backend_theme_changed(Theme theme) = 0;
  // The shell is about to end its event loop on a signal or the Quit item.
  virtual void backend_exit_requested() = 0;

  // --- What pages ask of the engine (the application's web policy answers). ---
  virtual bool backend_navigation(const NavigationRequest& request) = 0;
  virtual bool backend_download(const DownloadRequest& request) = 0;
  virtual void backend_download_failed(const DownloadRequest& request,
                                       const std::string& message) = 0;
  virtual bool backend_permission(const PermissionRequest& request) = 0;
  virtual std::vector<std::string> backend_notification_origins() = 0;
  virtual std::optional<std::vector<std::string>> backend_shown_origins() { return std::nullopt; }
  virtual bool backend_prompt(const PromptRequest&) { return false; }
  // Files dragged over a window from outside it.
  virtual void backend_drag(const std::string& label, const DragEvent& event) = 0;
};

// A native message box. It does not block the event loop.
struct MessageDialog {
  enum class Kind { kInfo, kWarning, kError };
  std::string title;
  std::string message;
  Kind kind = Kind::kInfo;
  // Runs on the event loop once the dialog has been closed; may be empty.
  std::function<void()> closed;
};

// A native open-file or save-file dialog.
struct FileDialog {
  enum class Mode { kOpen, kSave };
  Mode mode = Mode::kOpen;
  std::string title;
  std::optional<std::filesystem::path> default_path;
  bool multiple = false;   // kOpen: several files
  bool directory = false;  // kOpen: choose a directory instead
};

// The chosen paths; empty when the user cancelled.
using FileDialogDone = std::function<void(Result<std::vector<std::filesystem::path>>)>;

// One implementation per platform (GTK, the in-memory fake; Win32 and Cocoa later). Windows
// are addressed by label; a backend keeps at most one window per label. Every operation on a
// label that names no window fails with a displayable error. Nothing here blocks on the page.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual void attach(BackendHost& host, const Context& context) = 0;
  // Runs the event loop until quit() or until the last window is gone; returns the exit status.
  virtual int run() = 0;
  // Ends the event loop with this exit status. Safe to call before run() returns.
  virtual void quit(int status) = 0;
  // Keeps the event loop running while no window exists, until as many release() calls: work
  // that will open the first window later (a start-up that waits for a service) holds it.
  virtual void hold() = 0;
  virtual void release() = 0;

  // Event-loop sources. Callbacks run on the event-loop thread, one at a time, and never after
  // their source has been removed; a callback may add or remove any source, itself included.
  // Sources still registered when the loop ends are removed before run() returns, so whatever
  // their callbacks own is released with them.
  //
  // Runs fire once, after delay.
  virtual SourceId add_timer(std::chrono::milliseconds delay, SourceCallback fire) = 0;
  // Runs ready whenever waitable is readable, until the source is removed. The caller keeps
  // the waitable open for as long as the source exists.
  virtual SourceId add_waitable(Waitable waitable, SourceCallback ready) = 0;
  virtual void remove_source(SourceId id) = 0;

  // Starts, without showing or listing anything, what a window with this label will need: the
  // web engine's processes and the window's web view. The next create_window() with the label
  // uses it. Until then no window exists: the label is not among window_labels(), has_window()
  // is false and the host hears nothing. discard_prepared() drops it again, ending what only
  // it needed.
  virtual void prepare_window(std::string_view label) = 0;
  virtual void discard_prepared(std::string_view label) = 0;

  virtual Result<std::filesystem::path> resource_directory() = 0;
  virtual Result<std::filesystem::path> executable() = 0;
  virtual Result<std::filesystem::path> user_data_directory() = 0;
  virtual Result<std::filesystem::path> temp_directory() = 0;
  // The environment the process was started with, in its order, for the children it starts: a
  // backend may set switches for its toolkit in the process's own environment, and they are
  // not the children's business.
  virtual Environment inherited_environment() = 0;

  // Creates the window visible and focused; fails for a label that is already in use.
  virtual Result<> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  virtual Result<> show(std::string_view label) = 0;
  virtual Result<> unminimize(std::string_view label) = 0;
  virtual Result<> focus(std::string_view label) = 0;
  // Queues the window's removal to the event loop; no close request is raised first.
  virtual Result<> destroy(std::string_view label) = 0;

  // Whether the window is the active one, holding keyboard focus.
  virtual Result<bool> is_focused(std::string_view label) = 0;
  virtual Result<PhysicalSize> inner_size(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  // The address the web view shows now (after the page's own navigations).
  virtual Result<std::string> url(std::string_view label) = 0;
  // Hands a script to the page; its result is not awaited.
  virtual Result<> evaluate_script(std::string_view label, std::string_view script) = 0;
  // Page zoom (layout scales, not text only); 1.0 is 100 %.
  virtual Result<> set_zoom(std::string_view label, double factor) = 0;
  // Loads another address into the window's view; zoom and geometry stay. Works on a view
  // whose page process has ended: the engine starts a new one.
  virtual Result<> navigate(std::string_view label, const WindowUrl& url) = 0;
  // Ends the process that renders the window's page (one that stopped answering); the window
  // then tells kPageProcessEnded, as after a crash. Windows sharing that process may end too.
  virtual Result<> end_page_process(std::string_view label) = 0;

  // Installs the menu bar of every window, present and future; replaces an earlier one.
  // Activations of its text items arrive through BackendHost::backend_menu_activated.
  virtual Result<> set_application_menu(const Menu& menu) = 0;

  // Menus built by pages. Activations of their items arrive through
  // BackendHost::backend_page_menu_activated with the item's key; the backend changes no
  // state itself (a check item's mark changes when the menu is updated).
  // Shows the menu as the window's own menu bar; nullptr: the application menu again.
  virtual Result<> set_window_page_menu(std::string_view label, const PageMenu* menu) = 0;
  // Shows the menu where the application menu is; nullptr: the application menu returns.
  virtual Result<> set_application_page_menu(const PageMenu* menu) = 0;
  // Opens the menu as a context menu over the window's view, at the point or, without one,
  // at the pointer. Returns once it is open.
  virtual Result<> popup_page_menu(std::string_view label,
                                   const PageMenu& menu,
                                   std::optional<ViewPoint> at) = 0;
  // The menu changed: every place that shows it follows at once (menu bars, an open context
  // menu, tray menus). A menu shown nowhere is ignored.
  virtual void update_page_menu(const PageMenu& menu) = 0;
  // The menu is gone: an open context menu showing it closes.
  virtual void forget_page_menu(std::uint64_t key) = 0;

  // Tray icons. Creates the icon or changes it; fails where the platform has no tray at all.
  virtual Result<> set_tray_icon(std::uint64_t key, const TrayIconState& state) = 0;
  virtual void remove_tray_icon(std::uint64_t key) = 0;
  // Whether something on the desktop shows the icon now.
  virtual Result<bool> tray_icon_hosted(std::uint64_t key) = 0;

  // Geometry and state, in physical pixels and desktop coordinates.
  virtual Result<PhysicalPosition> outer_position(std::string_view label) = 0;
  virtual Result<> set_outer_position(std::string_view label, PhysicalPosition position) = 0;
  virtual Result<> set_inner_size(std::string_view label, PhysicalSize size) = 0;
  virtual Result<bool> is_maximized(std::string_view label) = 0;
  virtual Result<bool> is_minimized(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<bool> is_decorated(std::string_view label) = 0;
  virtual Result<bool> is_fullscreen(std::string_view label) = 0;
  // Whether the window was made with its maximise switch; one made without it stays unmaximised.
  virtual Result<bool> is_maximizable(std::string_view label) = 0;
  // Where the web view sits in the window: below the menu bar where the platform draws one
  // inside the window.
  virtual Result<PhysicalBounds> webview_bounds(std::string_view label) = 0;
  virtual Result<> set_maximized(std::string_view label, bool maximized) = 0;
  virtual Result<> set_decorated(std::string_view label, bool decorated) = 0;
  virtual Result<> set_fullscreen(std::string_view label, bool fullscreen) = 0;
  // The connected monitors; empty where the platform cannot tell.
  virtual std::vector<Monitor> monitors() = 0;
  // Whether windows can be placed by the application (not on Wayland).
  virtual bool can_position_windows() = 0;

  virtual Result<std::string> title(std::string_view label) = 0;

  // Dialogs for pages, attached to the window. The message box returns once it is shown; the
  // file dialog calls done once the user has chosen or cancelled.
  virtual Result<> show_message_dialog(std::string_view label, const MessageDialog& dialog) = 0;
  virtual void show_file_dialog(std::string_view label,
                                const FileDialog& dialog,
                                FileDialogDone done) = 0;

  // ---- What pages may read beyond the operations above. ----

  // The corner of the window's content area, and the window's size with the frame the window
  // manager draws around it (the inner size where it reports no frame); physical pixels.
  virtual Result<PhysicalPosition> inner_position(std::string_view label) = 0;
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
  // The switches the window was created with and the state it is in.
  virtual Result<WindowTraits> traits(std::string_view label) = 0;
  // The monitor the display names as its primary one; empty when it names none.
  virtual std::optional<Monitor> primary_monitor() = 0;
  // The pointer in desktop coordinates. Fails with a sentence where the display server does
  // not tell applications where it is.
  virtual Result<PhysicalPosition> cursor_position() = 0;
  // The desktop's colour-scheme preference; changes arrive through
  // BackendHost::backend_theme_changed.
  virtual Theme theme() = 0;
  // Opens the web inspector of the window's view, or closes it when it is open. Fails when
  // the application was built without developer tools.
  virtual Result<> toggle_devtools(std::string_view label) = 0;
  // Decodes an image in any format the toolkit reads. An image wider or taller than
  // kMaxImageSide is refused from its header, before its pixels are decoded.
  virtual Result<Image> decode_image(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<Image> load_image(const std::filesystem::path& path) = 0;
  // A per-user or system directory as the desktop defines it. Fails with a sentence naming it
  // where the desktop defines none.
  virtual Result<std::filesystem::path> base_directory(BaseDirectory directory) = 0;

  // --- The web engine. ---
  // Whether the engine can run on this machine at all (its runtime is installed), asked before
  // anything is started; a sentence for the operator when it cannot. Engines that ship with the
  // toolkit always can.
  virtual Result<> web_engine_available() { return {}; }
  // Creates the engine's shared context with its website data where data says. A separate
  // step so that it can run early (while a service starts); the first window creates an
  // in-memory one if this has not run. Fails once a context exists.
  virtual Result<> start_web_engine(const WebsiteData& data) = 0;
  // The web policy's shown origins have changed: page processes that run hear the new ones
  // before any later load (see WebPolicy::shown_origins).
  virtual void web_policy_changed() {}
};

}  // namespace webshell
