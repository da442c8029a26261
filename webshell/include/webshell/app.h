#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "webshell/backend.h"
#include "webshell/context.h"
#include "webshell/error.h"
#include "webshell/event_loop.h"
#include "webshell/plugin.h"
#include "webshell/web_policy.h"
#include "webshell/window.h"

namespace webshell {

class App;

// A window found by label. It holds no native handle: every request looks the label up again
// and fails cleanly once the window is gone.
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  Result<> show() const;
  Result<> unminimize() const;
  Result<> focus() const;
  Result<> destroy() const;
  Result<bool> is_focused() const;
  Result<PhysicalSize> inner_size() const;
  Result<double> scale_factor() const;
  Result<std::string> url() const;
  Result<> evaluate_script(std::string_view script) const;
  Result<> set_zoom(double factor) const;
  Result<> navigate(const WindowUrl& url) const;
  // The listener lives as long as the window does.
  void listen(WindowEventListener listener) const;

 private:
  App* app_;
  std::string label_;
};

enum class RunEvent { kExit };

// The end of a set-up step that finishes later, on the event loop. Until finish() the
// application keeps running without windows; a failure then ends it as a failed set-up step
// would. Copies share one completion: only the first finish() counts.
class SetupCompletion {
 public:
  explicit SetupCompletion(App& app);
  void finish(Result<> outcome) const;

 private:
  struct State {
    App* app;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

// What App::prepare_window() started, until a window with its label is created. Dropping the
// handle discards whatever was not used; after the window exists that does nothing.
class PreparedWindow {
 public:
  PreparedWindow() = default;
  PreparedWindow(Backend& backend, std::string label)
      : backend_(&backend), label_(std::move(label)) {}
  PreparedWindow(PreparedWindow&& other) noexcept
      : backend_(std::exchange(other.backend_, nullptr)), label_(std::move(other.label_)) {}
  PreparedWindow& operator=(PreparedWindow&& other) noexcept;
  PreparedWindow(const PreparedWindow&) = delete;
  PreparedWindow& operator=(const PreparedWindow&) = delete;
  ~PreparedWindow() { reset(); }

  void reset();

 private:
  Backend* backend_ = nullptr;
  std::string label_;
};

using SetupStep = std::function<Result<>(App&)>;
using CommandHandler = std::function<CommandResult(App&, const Invocation&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

class App final : private BackendHost {
 public:
  App(Context context,
      std::unique_ptr<Backend> backend,
      std::vector<std::unique_ptr<Plugin>> plugins,
      CommandHandler commands,
      SetupStep setup);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }
  Backend& backend() { return *backend_; }

  // The one directory the application keeps its data in. The application works it out once,
  // during set-up, and every reader takes it from here; settling it twice is a programming
  // error that stops the process.
  void settle_data_root(std::filesystem::path root);
  // Fails with a sentence until the data root is settled.
  Result<std::filesystem::path> data_root() const;

  // Managed state, one value per type. Looking up a type that was never registered is a
  // programming error and stops the process.
  template <class T, class... Args>
  T& manage(Args&&... args) {
    auto holder = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *holder;
    state_[std::type_index(typeid(T))] = std::move(holder);
    return ref;
  }
  template <class T>
  T& state() {
    return *static_cast<T*>(state_pointer(std::type_index(typeid(T)), typeid(T).name()));
  }
  template <class T>
  bool has_state() const {
    return state_.contains(std::type_index(typeid(T)));
  }

  std::optional<Window> window(std::string_view label);
  Result<Window> create_window(const WindowOptions& options);
  void listen(const std::string& label, WindowEventListener listener);

  // Installs the application-wide menu and the one handler of its items.
  Result<> set_menu(const Menu& menu, MenuHandler handler);
  // The application-wide menu installed last; pages may not take its keys.
  const std::optional<Menu>& application_menu() const { return menu_; }

  // Answers a page's call: the layer's own commands, then plug-ins, then the application's
  // own handler. The permission check has already been made.
  Result<nlohmann::json> invoke(const Invocation& call);
  // The same for every command, including those answered later (the file dialogs).
  void invoke(const Invocation& call, const InvokeReply& reply);

  // Sends an application-wide event ("theme-changed", "exit-requested") to every window whose
  // page listens to it.
  void emit_application_event(std::string_view event, nlohmann::json payload);

  // Runs the event loop; returns the process's exit status.
  int run(RunEventHandler on_run_event);
  void exit(int status) {
    exit_requested_ = true;
    backend_->quit(status);
  }
  // Whether the application is on its way out: asked to exit by itself, the operator or a
  // signal.
  bool exiting() const { return exit_requested_; }

  // Lets the running set-up step finish later (see SetupCompletion).
  SetupCompletion defer_setup();

  // Runs fire once, on the event loop, after delay; removed with the returned handle (see
  // Backend for the rules, webshell/watches.h for watches on files and children).
  EventSource after(std::chrono::milliseconds delay, SourceCallback fire);

  // Starts, invisibly, what the window with this label will need (see Backend).
  PreparedWindow prepare_window(std::string label);

  // --- Web policy. ---
  // Remote pages that match the permission set are admitted only while the gate says yes for
  // their origin (the one service that runs now, not every port of its host). No gate: the
  // set's patterns alone decide.
  using OriginGate = std::function<bool(std::string_view origin)>;
  void set_origin_gate(OriginGate gate) { origin_gate_ = std::move(gate); }
  // Whether a page of this origin in this window may use the bridge at all.
  bool page_admitted(std::string_view label, std::string_view origin) const;
  // Delivers an event to the page a window shows now, if that page is admitted and listens.
  void emit_to_page(const std::string& label,
                    const std::string& event,
                    const nlohmann::json& payload);
  Result<> start_web_engine(const WebsiteData& data) { return backend_->start_web_engine(data); }
  WebPolicy& web_policy() { return *web_policy_; }
  // Says that the policy's shown origins have changed (a service started on a new port).
  void web_policy_changed() { backend_->web_policy_changed(); }

 private:
  friend class AppBuilder;
  void backend_starting() override;
  void backend_ready() override;
  void backend_window_created(const std::string& label) override;
  void backend_window_event(const std::string& label, const WindowEvent& event) override;
  void backend_menu_activated(const std::string& id) override;
  void backend_page_menu_activated(std::uint64_t item_key) override;
  void backend_tray_event(std::uint64_t tray_key, const TrayEvent& event) override;
  void backend_exit() override;
  void backend_session_ending() override;
  void backend_invoke(const Invocation& call, InvokeReply reply) override;
  void backend_theme_changed(Theme theme) override;
  void backend_exit_requested() override;
  bool backend_navigation(const NavigationRequest& request) override;
  bool backend_download(const DownloadRequest& request) override;
  void backend_download_failed(const DownloadRequest& request, const std::string& message) override;
  bool backend_permission(const PermissionRequest& request) override;
  std::vector<std::string> backend_notification_origins() override;
  std::optional<std::vector<std::string>> backend_shown_origins() override;
  bool backend_prompt(const PromptRequest& request) override;
  void backend_drag(const std::string& label, const DragEvent& event) override;
  void* state_pointer(std::type_index type, const char* name);
  friend class SetupCompletion;
  // A failed set-up step ends the application.
  void setup_finished(Result<> outcome);
  // The run event and the plug-ins' exit work, once: at the end of the loop, or earlier when
  // the session ends.
  void finish_run();

  Context context_;
  std::optional<std::filesystem::path> data_root_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler commands_;
  SetupStep launch_;
  bool launched_ = false;
  bool exit_requested_ = false;
  bool run_finished_ = false;
  Result<> launch_outcome_;
  SetupStep setup_;
  RunEventHandler on_run_event_;
  MenuHandler menu_handler_;
  std::optional<Menu> menu_;
  // Hashed, not ordered: one C++ runtime orders type_info asymmetrically for types with internal
  // linkage, which breaks an ordered map's lookups.
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::map<std::string, std::vector<WindowEventListener>, std::less<>> listeners_;
  std::unique_ptr<WebPolicy> web_policy_;
  OriginGate origin_gate_;
};

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& commands(CommandHandler handler);
  AppBuilder& setup(SetupStep step);
  // A step before the set-up, run once the display is known to answer but before the toolkit
  // starts: no window, no engine, no toolkit call. What it starts overlaps the toolkit's start;
  // an error it returns ends the application as a set-up error would.
  AppBuilder& launch(SetupStep step);
  // The answers to navigation, downloads and permissions; the layer's defaults without it.
  AppBuilder& web_policy(std::unique_ptr<WebPolicy> policy);
  // Attaches the backend and lets every plug-in see the built application.
  std::unique_ptr<App> build(Context context, std::unique_ptr<Backend> backend);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler commands_;
  SetupStep launch_;
  SetupStep setup_;
  std::unique_ptr<WebPolicy> web_policy_;
};

}  // namespace webshell
