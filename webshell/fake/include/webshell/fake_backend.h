#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "webshell/backend.h"
#include "webshell/plugin.h"

namespace webshell {

// An in-memory backend: windows are records, the event loop is a flag, and every operation can
// be made to fail. Tests drive it by hand and read what the application did to it.
class FakeBackend final : public Backend {
 public:
  struct FakeWindow {
    WindowOptions options;
    std::string url;  // current address; starts at the created one
    bool visible = true;
    bool minimized = false;
    double zoom = 1.0;
    double scale_factor = 1.0;
    PhysicalSize size;
    PhysicalPosition position;
    bool maximized = false;
    bool decorated = true;
    bool fullscreen = false;
    std::vector<std::string> scripts;
    bool was_prepared = false;  // created on what prepare_window() had started
    // The content area's corner; the frame adds frame_extra to the inner size.
    PhysicalPosition inner_position;
    PhysicalSize frame_extra;
    WindowTraits traits;  // maximizable and minimizable follow the options
    bool devtools_open = false;
  };

  FakeBackend();
  ~FakeBackend() override;

  // Test controls.
  void fail(std::string operation, std::string label, std::string message);
  void fail(std::string operation, std::string message) { fail(std::move(operation), "", message); }
  void set_focused(std::optional<std::string> label) { focused_ = std::move(label); }
  // Removes a window as if the user had closed it, raising its events.
  void close_by_user(const std::string& label);
  // Runs the destroy requests queued since the last call, as the event loop would.
  void run_pending();
  void emit(const std::string& label, const WindowEvent& event);
  FakeWindow* find(std::string_view label);
  // Every request in order, as "operation label".
  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  BackendHost* host() { return host_; }
  // A page's call, handed to the host as the engine would; its answer if one came at once.
  std::optional<Result<nlohmann::json>> page_call(const Invocation& call);
  std::optional<int> quit_status() const { return quit_status_; }
  // Runs the event-loop sources as a real loop would (timers by the clock, waitables when
  // readable, one at a time) until done() holds, no source is left or the time is up; returns
  // done().
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::size_t source_count() const { return sources_.size(); }
  int holds() const { return holds_; }
  // Labels prepared and not yet used or discarded.
  const std::set<std::string, std::less<>>& prepared() const { return prepared_; }

  std::optional<std::filesystem::path> resource_dir;  // empty: the resolver fails
  std::string resource_error = "no resource directory";
  std::optional<std::filesystem::path> executable_path;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> temp_dir;
  std::vector<Monitor> fake_monitors{{{0, 0}, {1920, 1080}, 1.0}};
  bool positions_supported = true;
  std::optional<Menu> menu;  // the installed application menu
  // Once a menu is installed every window draws a bar this high above its web view.
  std::uint32_t menu_bar_height = 24;
  // Menus of pages: per window, the application-wide one, context menus opened (window, menu,
  // point) and every update, in order.
  std::map<std::string, PageMenu, std::less<>> window_page_menus;
  std::optional<PageMenu> application_page_menu;
  std::vector<std::tuple<std::string, PageMenu, std::optional<ViewPoint>>> popups;
  std::vector<PageMenu> page_menu_updates;
  // Tray icons as last set; no_tray makes creating one fail as without a session bus.
  std::map<std::uint64_t, TrayIconState> trays;
  std::optional<std::string> no_tray;
  bool tray_hosted = true;
  // The shown origins as the page processes were told them, at each web_policy_changed().
  std::vector<std::optional<std::vector<std::string>>> told_shown_origins;
  // Dialogs pages asked for, in order; a file dialog waits until the test calls its done.
  std::vector<std::pair<std::string, MessageDialog>> message_dialogs;
  std::vector<std::pair<FileDialog, FileDialogDone>> file_dialogs;
  std::optional<Monitor> fake_primary = Monitor{{0, 0}, {1920, 1080}, 1.0};
  std::optional<PhysicalPosition> fake_cursor;  // empty: the display cannot tell
  Theme fake_theme = Theme::kLight;
  std::map<BaseDirectory, std::filesystem::path> fake_directories;
  // Stands in for the toolkit's image loaders: bytes, or a path's text as bytes.
  std::function<Result<Image>(std::span<const std::uint8_t>)> image_decoder;
  std::optional<WebsiteData> website_data;    // what start_web_engine was given
  std::optional<std::string> engine_missing;  // web_engine_available's sentence, when set

  // Backend.
  void attach(BackendHost& host, const Context& context) override;
  int run() override;
  void quit(int status) override { quit_status_ = status; }
  void hold() override { ++holds_; }
  void release() override { --holds_; }
  SourceId add_timer(std::chrono::milliseconds delay, SourceCallback fire) override;
  SourceId add_waitable(Waitable waitable, SourceCallback ready) override;
  void remove_source(SourceId id) override;
  void prepare_window(std::string_view label) override;
  void discard_prepared(std::string_view label) override;
  Result<std::filesystem::path> resource_directory() override;
  Result<std::filesystem::path> executable() override;
  Result<std::filesystem::path> user_data_directory() override;
  Result<std::filesystem::path> temp_directory() override;
  // The fake changes nothing in the environment: children get the current one.
  Environment inherited_environment() override { return current_environment(); }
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
  Result<> set_application_menu(const Menu& menu) override;
  // Activates a text item of the installed menu, as a click or its accelerator would.
  void activate_menu_item(const std::string& id);
  Result<> set_window_page_menu(std::string_view label, const PageMenu* menu) override;
  Result<> set_application_page_menu(const PageMenu* menu) override;
  Result<> popup_page_menu(std::string_view label,
                           const PageMenu& menu,
                           std::optional<ViewPoint> at) override;
  void update_page_menu(const PageMenu& menu) override;
  void forget_page_menu(std::uint64_t key) override;
  Result<> set_tray_icon(std::uint64_t key, const TrayIconState& state) override;
  void remove_tray_icon(std::uint64_t key) override;
  Result<bool> tray_icon_hosted(std::uint64_t key) override;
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
  std::vector<Monitor> monitors() override { return fake_monitors; }
  bool can_position_windows() override { return positions_supported; }
  Result<std::string> title(std::string_view label) override;
  Result<> show_message_dialog(std::string_view label, const MessageDialog& dialog) override;
  void show_file_dialog(std::string_view label,
                        const FileDialog& dialog,
                        FileDialogDone done) override;
  Result<PhysicalPosition> inner_position(std::string_view label) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<WindowTraits> traits(std::string_view label) override;
  std::optional<Monitor> primary_monitor() override { return fake_primary; }
  Result<PhysicalPosition> cursor_position() override;
  Theme theme() override { return fake_theme; }
  Result<> toggle_devtools(std::string_view label) override;
  Result<Image> decode_image(std::span<const std::uint8_t> bytes) override;
  Result<Image> load_image(const std::filesystem::path& path) override;
  void web_policy_changed() override {
    told_shown_origins.push_back(host_->backend_shown_origins());
  }
  Result<std::filesystem::path> base_directory(BaseDirectory directory) override;
  Result<> start_web_engine(const WebsiteData& data) override;
  Result<> web_engine_available() override;

 private:
  std::string product_name_;  // from the context, for the resource fallback
  // Records the call and answers with an injected failure, if any.
  Result<> check(std::string_view operation, std::string_view label);
  Result<FakeWindow*> existing(std::string_view operation, std::string_view label);

  struct Source {
    std::optional<std::chrono::steady_clock::time_point> due;  // timers
    Waitable waitable = -1;
    std::shared_ptr<SourceCallback> callback;
  };
  // Waits for the next source up to the deadline and runs what is due; false when none was.
  bool run_once(std::chrono::steady_clock::time_point deadline);
  // Which of the waitables became readable within the timeout (fake_wait_posix.cpp).
  static std::vector<bool> wait_for_waitables(const std::vector<Waitable>& waitables,
                                              std::chrono::milliseconds timeout);
  void remove_all_sources();

  BackendHost* host_ = nullptr;
  std::map<SourceId, Source> sources_;
  SourceId next_source_ = 0;
  int holds_ = 0;
  std::set<std::string, std::less<>> prepared_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<std::string> order_;  // labels in creation order
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::optional<std::string> focused_;
  std::vector<std::string> pending_destroy_;
  std::vector<std::string> calls_;
  std::optional<int> quit_status_;
};

}  // namespace webshell
