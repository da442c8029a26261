#pragma once

// The Win32 backend: one top-level HWND with one WebView (web_view_win32.h) per label, on the
// thread that runs the message loop. The loop is MsgWaitForMultipleObjectsEx over the message
// queue and the registered handles, with timers kept as deadlines. Each concern lives in its
// own backend-prefixed file and implements members of this class.

#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "page_keys_win32.h"
#include "web_view_win32.h"
#include "webshell/backend.h"

namespace webshell::win32 {

// Marks the process as asked to end, for termination_signalled; safe from any thread. It lives
// with the process's other state, in system_win32.cpp.
void note_termination_request();

class Win32Backend;
class TrayIcon;

// The most handles MsgWaitForMultipleObjectsEx waits on beside the message queue.
inline constexpr std::size_t kMaxWaitables = MAXIMUM_WAIT_OBJECTS - 1;

struct NativeWindow final : WebViewHost {
  Win32Backend* backend = nullptr;
  std::string label;
  WindowOptions options;
  HWND hwnd = nullptr;
  std::unique_ptr<WebView> view;
  std::string requested_url;
  HICON big_icon = nullptr;  // owned; DestroyIcon with the window
  HICON small_icon = nullptr;
  HMENU menu_bar = nullptr;  // owned by the window once set (DestroyMenu with it)
  HACCEL accelerators = nullptr;
  std::optional<std::uint64_t> page_menu;  // the page's menu shown as this window's bar
  PhysicalSize last_size{};
  PhysicalPosition last_position{};
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  bool shown = false;  // created: shown once the host has heard of it
  bool fitted = false;
  bool fullscreen = false;
  WINDOWPLACEMENT before_fullscreen{sizeof(WINDOWPLACEMENT)};
  LONG_PTR style_before_fullscreen = 0;
  MenuKeys menu_keys;           // Alt or F10 from the focused page, waiting for its release
  bool menu_from_page = false;  // its menu runs with the focus taken from the page
  std::vector<HWND> questions;  // its page's prompt() boxes open now
  // Documents committed in its view: a prompt() of one that is gone is not shown.
  std::uint64_t documents = 0;

  ~NativeWindow() override;

  // WebViewHost: every report goes to the backend's host with this window's label.
  void web_view_created(Result<> outcome) override;
  void web_view_invoke(const Invocation& call, InvokeReply reply) override;
  bool web_view_navigation(const NavigationRequest& request) override;
  bool web_view_download(const DownloadRequest& request) override;
  void web_view_download_failed(const DownloadRequest& request,
                                const std::string& message) override;
  bool web_view_permission(const PermissionRequest& request) override;
  void web_view_prompt(const PromptRequest& request,
                       const std::string& message,
                       const std::string& given,
                       std::function<void(std::optional<std::string>)> done) override;
  std::vector<std::string> web_view_notification_origins() override;
  void web_view_process_ended(const std::string& reason) override;
  void web_view_page_committed() override;
  void web_view_responsive(bool answering) override;
  void web_view_action_requested(const std::string& action) override;
  void web_view_url_changed(const std::string& url) override;
  void web_view_title_changed(const std::string& title) override;
  void web_view_drag(const DragEvent& event) override;
  bool web_view_key(const MSG& message) override;
  void web_view_modal(std::function<void()> work) override;
};

class Win32Backend final : public Backend {
 public:
  // engine: the web engine the windows' views come from; none: make_web_engine().
  explicit Win32Backend(std::unique_ptr<WebEngine> engine = nullptr);
  ~Win32Backend() override;

  void attach(BackendHost& host, const Context& context) override;
  int run() override;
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
  Environment inherited_environment() override;

  // window_win32.cpp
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
  Result<std::string> title(std::string_view label) override;
  Result<> toggle_devtools(std::string_view label) override;

  // menu_win32.cpp
  Result<> set_application_menu(const Menu& menu) override;
  // page_menu_win32.cpp
  Result<> set_window_page_menu(std::string_view label, const PageMenu* menu) override;
  Result<> set_application_page_menu(const PageMenu* menu) override;
  Result<> popup_page_menu(std::string_view label,
                           const PageMenu& menu,
                           std::optional<ViewPoint> at) override;
  void update_page_menu(const PageMenu& menu) override;
  void forget_page_menu(std::uint64_t key) override;

  // tray_win32.cpp
  Result<> set_tray_icon(std::uint64_t key, const TrayIconState& state) override;
  void remove_tray_icon(std::uint64_t key) override;
  Result<bool> tray_icon_hosted(std::uint64_t key) override;

  // geometry_win32.cpp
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
  bool can_position_windows() override { return true; }
  Result<PhysicalPosition> inner_position(std::string_view label) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<WindowTraits> traits(std::string_view label) override;
  std::optional<Monitor> primary_monitor() override;
  Result<PhysicalPosition> cursor_position() override;

  // dialogs_win32.cpp
  Result<> show_message_dialog(std::string_view label, const MessageDialog& dialog) override;
  void show_file_dialog(std::string_view label,
                        const FileDialog& dialog,
                        FileDialogDone done) override;
  // A page's prompt() put to the operator in a box over the window, titled with the product's
  // name: the text after OK; nothing after Cancel, or when the window or its page goes while
  // the box is open. Runs the system's modal loop: call it from the loop, inside
  // enter_modal().
  std::optional<std::string> ask_text(std::string_view label,
                                      const std::string& message,
                                      const std::string& given);
  // Closes the window's prompt() boxes as if cancelled (its page or the run is ending).
  static void cancel_questions(const NativeWindow& native);
  // Closes every dialog box this thread shows (message boxes, file dialogs, prompts), as the
  // operator's Escape would: a quit does not wait for the operator to answer them.
  static void close_open_dialogs();

  // theme_win32.cpp
  Theme theme() override;

  Result<Image> decode_image(std::span<const std::uint8_t> bytes) override;
  Result<Image> load_image(const std::filesystem::path& path) override;
  Result<std::filesystem::path> base_directory(BaseDirectory directory) override;
  Result<> start_web_engine(const WebsiteData& data) override;
  Result<> web_engine_available() override;

  // --- For the parts of the backend and its tests. ---
  BackendHost& host() { return *host_; }
  const Context& context() const { return *context_; }
  WebEngine& engine() { return *engine_; }
  NativeWindow* native_window(std::string_view label);
  NativeWindow* window_of(HWND hwnd);
  // Runs task from the loop, after the current message or callback has returned.
  void post(std::function<void()> task);
  // While a modal loop of the system's runs (a menu, a dialog), the backend's own sources go
  // on through a timer message that every modal loop dispatches.
  void enter_modal();
  void leave_modal();
  // The hidden window that wakes the loop and receives tray and system notifications.
  HWND message_window() const { return message_window_; }

  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l);
  static LRESULT CALLBACK message_procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l);

 private:
  friend struct NativeWindow;
  friend class TrayIcon;

  // A page menu's item behind a command id.
  struct PageCommand {
    std::uint64_t key = 0;
    std::optional<PredefinedItem> predefined;
  };
  // Destroys the windows prepare_window() made and nothing took.
  void drop_prepared();

  // loop_win32.cpp
  struct LoopSource {
    bool timer = false;
    std::chrono::steady_clock::time_point due;
    HANDLE handle = nullptr;
    std::shared_ptr<SourceCallback> callback;
  };
  bool register_classes();
  void pump_messages();
  // Sends the message to the active window's accelerators first; true when one took it.
  bool translate_accelerator(MSG& message);
  // Runs what is due: posted tasks, signalled handles (without waiting), expired timers.
  void dispatch_due();
  void run_tasks();
  void fire_timers();
  void poll_waitables();
  std::optional<DWORD> next_timeout() const;
  void remove_all_sources();
  bool loop_should_end() const;
  LRESULT on_message_window(UINT message, WPARAM w, LPARAM l);

  // window_win32.cpp
  Result<std::unique_ptr<NativeWindow>> make_window(const WindowOptions& options, bool visible);
  LRESULT on_window_message(NativeWindow& native, UINT message, WPARAM w, LPARAM l);
  void layout_view(NativeWindow& native);
  void report_geometry(NativeWindow& native);
  void window_destroyed(HWND hwnd);
  void apply_icon(NativeWindow& native);
  // fit_screen_win32.cpp
  void fit_to_work_area(NativeWindow& native);

  // menu_win32.cpp
  void install_menu_bar(NativeWindow& native);
  void on_command(NativeWindow* native, WORD id);
  void run_standard_item(NativeWindow* native, StandardItem item);
  // page_menu_win32.cpp
  HMENU build_page_menu(const std::vector<PageMenuNode>& nodes, bool popup);
  // Turns a page menu's accelerators into table entries for its items' command ids.
  void add_page_accelerators(const std::vector<PageMenuNode>& nodes, std::vector<ACCEL>& table);
  WORD page_command(const PageMenuNode& node);
  void activate_page_item(NativeWindow* native, const PageCommand& command);
  // The page menu a window's bar, the application's bar or a tray shows, by key; nullptr.
  bool page_menu_shown(std::uint64_t key) const;
  // Opens the menu at the desktop point as the window's (or the tray's) context menu and
  // runs the chosen item. Blocks in the system's menu loop while it is open.
  void track_popup(HWND owner, NativeWindow* native, const PageMenu& menu, POINT at);
  void refresh_menu_bars();

  // theme_win32.cpp
  void update_theme();
  // tray_win32.cpp
  void on_tray_message(WPARAM w, LPARAM l);
  void readd_tray_icons();
  void update_tray_menus(const PageMenu& menu);

  template <class Fn>
  auto with_window(std::string_view label, Fn&& fn) {
    using Answer = std::invoke_result_t<Fn, NativeWindow&>;
    using Out = std::conditional_t<std::is_void_v<Answer>, Result<>, Result<Answer>>;
    NativeWindow* native = native_window(label);
    if (native == nullptr) {
      return Out(missing_window(label));
    }
    if constexpr (std::is_void_v<Answer>) {
      fn(*native);
      return Out();
    } else {
      return Out(fn(*native));
    }
  }
  static std::unexpected<Error> missing_window(std::string_view label);

  BackendHost* host_ = nullptr;
  const Context* context_ = nullptr;
  std::unique_ptr<WebEngine> engine_;
  Environment inherited_environment_;
  HINSTANCE instance_ = nullptr;
  HWND message_window_ = nullptr;

  // The loop.
  std::map<SourceId, LoopSource> sources_;
  SourceId next_source_ = 0;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool quitting_ = false;
  bool started_ = false;  // backend_ready has been told
  int holds_ = 0;
  int modal_depth_ = 0;
  std::optional<int> exit_status_;

  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
  // Windows started by prepare_window(), hidden, until create_window() takes them.
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> prepared_;

  // Menus. Command ids below kPageCommandBase name the application menu's items; from it up,
  // the items of the menus pages built.
  std::optional<Menu> application_menu_;
  std::map<WORD, MenuItem> menu_items_;
  std::optional<PageMenu> application_page_menu_;
  std::map<std::uint64_t, PageMenu> page_menus_;  // every page menu shown somewhere
  std::map<WORD, PageCommand> page_commands_;
  std::map<std::uint64_t, WORD> page_command_of_;
  WORD next_page_command_ = 0;
  std::optional<std::uint64_t> open_popup_;  // the page menu open as a context menu

  std::map<std::uint64_t, std::unique_ptr<TrayIcon>> trays_;
  UINT taskbar_created_ = 0;

  Theme theme_ = Theme::kLight;
};

inline constexpr WORD kPageCommandBase = 0x4000;
inline constexpr UINT kTrayMessage = WM_APP + 1;
inline constexpr UINT kWakeMessage = WM_APP + 2;
inline constexpr UINT_PTR kModalTimer = 1;
inline constexpr wchar_t kWindowClass[] = L"webshell.window";

// Win32 icons from the layer's RGBA pixels; nullptr for an empty icon.
HICON icon_from_pixels(const Icon& icon);

}  // namespace webshell::win32
