/*
 * Runs a web-view application on top of a pluggable backend: App holds the context, backend,
 * plug-ins, command handler, setup steps and a WebPolicy, and the backend calls back into its
 * backend_* methods for page invocations, window events, menus, trays, navigation, downloads,
 * permissions and drags. Window is a handle made of an App and a label, and each of its calls is
 * forwarded to the backend under that label. A page's invocation passes a permission check, then
 * goes to core, page-menu and tray commands, plug-ins and the application's handler in turn; the
 * first answer wins. Launch runs once when the backend starts, setup follows when it is ready, and
 * a failed step quits with status 1. AppBuilder gathers the parts and lets each plug-in see the
 * built App before it runs.
 */
#include "webshell/app.h"

#include <cstdio>

#include <fmt/format.h>

#include "core_commands.h"
#include "page_menus.h"
#include "resource_table.h"
#include "tray_commands.h"
#include "unresponsive_pages.h"
#include "webshell/bridge.h"
#include "webshell/permissions.h"

namespace webshell {

namespace {

// Backends always get the icon to show, so the default is decided in one place.
WindowOptions with_default_icon(WindowOptions options, const Context& context) {
  // An icon the caller chose is kept; only an empty one takes the context's default.
  if (!options.icon) {
    options.icon = context.default_window_icon;
  }
  return options;
}

}  // namespace

// Window holds nothing but the App and the label, so each call here is answered by the backend's
// current state for that label.
Result<> Window::show() const {
  return app_->backend().show(label_);
}
Result<> Window::unminimize() const {
  return app_->backend().unminimize(label_);
}
Result<> Window::focus() const {
  return app_->backend().focus(label_);
}
Result<> Window::destroy() const {
  return app_->backend().destroy(label_);
}
Result<bool> Window::is_focused() const {
  return app_->backend().is_focused(label_);
}
Result<PhysicalSize> Window::inner_size() const {
  return app_->backend().inner_size(label_);
}
Result<double> Window::scale_factor() const {
  return app_->backend().scale_factor(label_);
}
Result<std::string> Window::url() const {
  return app_->backend().url(label_);
}
Result<> Window::evaluate_script(std::string_view script) const {
  return app_->backend().evaluate_script(label_, script);
}
Result<> Window::set_zoom(double factor) const {
  return app_->backend().set_zoom(label_, factor);
}
Result<> Window::navigate(const WindowUrl& url) const {
  return app_->backend().navigate(label_, url);
}
// Listeners are kept by the App under the label, not by this handle, so they last after the handle
// is gone; they are erased when the window reports kDestroyed.
void Window::listen(WindowEventListener listener) const {
  app_->listen(label_, std::move(listener));
}

App::App(Context context,
         std::unique_ptr<Backend> backend,
         std::vector<std::unique_ptr<Plugin>> plugins,
         CommandHandler commands,
         SetupStep setup)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      plugins_(std::move(plugins)),
      commands_(std::move(commands)),
      setup_(std::move(setup)),
      web_policy_(std::make_unique<WebPolicy>()) {
  // Attaching is the last step, so the backend is handed an App whose members are all set,
  // including the default WebPolicy that AppBuilder::build may replace afterwards.
  backend_->attach(*this, context_);
}

App::~App() = default;

void App::settle_data_root(std::filesystem::path root) {
  // Settling a second time is fatal, so the root changes at most once; data_root() fails until it
  // is settled.
  if (data_root_) {
    fatal(fmt::format("the data root is settled once, but was settled again as {} after {}",
                      root.string(), data_root_->string()));
  }
  data_root_ = std::move(root);
}

Result<std::filesystem::path> App::data_root() const {
  if (!data_root_) {
    return fail(fmt::format("{}'s data directory is not known yet", context_.identity.name));
  }
  return *data_root_;
}

void* App::state_pointer(std::type_index type, const char* name) {
  auto it = state_.find(type);
  // Asking for a type nobody managed is fatal rather than a null result; the name serves only the
  // message.
  if (it == state_.end()) {
    fatal(fmt::format("state() called before manage() for {}", name));
  }
  return it->second.get();
}

std::optional<Window> App::window(std::string_view label) {
  // A handle is made only for a label the backend knows; otherwise nullopt.
  if (!backend_->has_window(label)) {
    return std::nullopt;
  }
  return Window(*this, std::string(label));
}

Result<Window> App::create_window(const WindowOptions& options) {
  // The backend's success value is dropped and the handle takes its label from the options the
  // caller passed.
  if (auto created = backend_->create_window(with_default_icon(options, context_)); !created) {
    return std::unexpected(created.error());
  }
  return Window(*this, options.label);
}

void App::listen(const std::string& label, WindowEventListener listener) {
  // operator[] makes an empty list for a new label, so a listener may be added for a label whose
  // window does not exist yet.
  listeners_[label].push_back(std::move(listener));
}

Result<nlohmann::json> App::invoke(const Invocation& call) {
  // Each handler answers with an empty optional when the command is not its own, and the next one
  // is tried; a plug-in or application command named like a core command is therefore never
  // reached.
  if (auto answer = invoke_core_command(*this, call)) {
    return *std::move(answer);
  }
  if (auto answer = invoke_page_menu_command(*this, call)) {
    return *std::move(answer);
  }
  if (auto answer = invoke_tray_command(*this, call)) {
    return *std::move(answer);
  }
  for (auto& plugin : plugins_) {
    if (auto answer = plugin->invoke(*this, call)) {
      return *std::move(answer);
    }
  }
  if (commands_) {
    if (auto answer = commands_(*this, call)) {
      return *std::move(answer);
    }
  }
  return fail(fmt::format("command {} not found", call.command));
}

void App::invoke(const Invocation& call, const InvokeReply& reply) {
  // A plug-in that accepts the call through invoke_later becomes the one to answer it; otherwise
  // the synchronous path answers at once, exactly once.
  for (auto& plugin : plugins_) {
    if (plugin->invoke_later(*this, call, reply)) {
      return;
    }
  }
  reply(invoke(call));
}

void App::backend_invoke(const Invocation& call, InvokeReply reply) {
  // Nothing a page sends runs before this check.
  if (auto admitted = check_permission(context_.permissions, call, origin_gate_); !admitted) {
    // A refused call is answered with the check's error and reaches no handler at all.
    reply(std::unexpected(admitted.error()));
    return;
  }
  invoke(call, reply);
}

int App::run(RunEventHandler on_run_event) {
  // Stored before running so backend_exit can report kExit; the backend's run result becomes the
  // exit code.
  on_run_event_ = std::move(on_run_event);
  return backend_->run();
}

void App::backend_starting() {
  // exchange makes launch run at most once, however often the backend reports starting and even
  // when backend_ready calls this again.
  if (std::exchange(launched_, true)) {
    return;
  }
  if (launch_) {
    launch_outcome_ = launch_(*this);
  }
}

void App::backend_ready() {
  // Called first so launch has run even if the backend reports ready without reporting starting.
  backend_starting();
  if (!launch_outcome_) {
    // A failed launch is handed on, which quits with status 1, and setup is skipped; exchange
    // leaves launch_outcome_ back at its default value.
    setup_finished(std::exchange(launch_outcome_, {}));
    return;
  }
  // An application that chose to end while launching (another instance serves its data) has
  // nothing to set up.
  if (setup_ && !exit_requested_) {
    setup_finished(setup_(*this));
  }
}

void App::setup_finished(Result<> outcome) {
  // Success needs no action. The message is flushed before quitting so it is written before the
  // process ends.
  if (!outcome) {
    std::fprintf(stderr, "Failed to setup app: %s\n", outcome.error().message.c_str());
    std::fflush(stderr);
    backend_->quit(1);
  }
}

SetupCompletion App::defer_setup() {
  return SetupCompletion(*this);
}

// The backend is held from here until finish releases it, so setup work still running after the
// setup step returns keeps the application alive; copies share one State.
SetupCompletion::SetupCompletion(App& app) : state_(std::make_shared<State>(State{&app})) {
  app.backend().hold();
}

void SetupCompletion::finish(Result<> outcome) const {
  // Only the first finish on any copy counts; later ones neither report again nor release a second
  // time.
  if (std::exchange(state_->finished, true)) {
    return;
  }
  App& app = *state_->app;
  app.setup_finished(std::move(outcome));
  app.backend().release();
}

EventSource App::after(std::chrono::milliseconds delay, SourceCallback fire) {
  // The returned EventSource removes the timer from the backend when it is reset.
  return EventSource(*backend_, backend_->add_timer(delay, std::move(fire)));
}

PreparedWindow App::prepare_window(std::string label) {
  backend_->prepare_window(label);
  return PreparedWindow(*backend_, std::move(label));
}

PreparedWindow& PreparedWindow::operator=(PreparedWindow&& other) noexcept {
  if (this != &other) {
    reset();
    // The window this object prepared before is discarded first; the moved-from object keeps a
    // null backend, so its own reset does nothing.
    backend_ = std::exchange(other.backend_, nullptr);
    label_ = std::move(other.label_);
  }
  return *this;
}

void PreparedWindow::reset() {
  if (auto* backend = std::exchange(backend_, nullptr)) {
    backend->discard_prepared(label_);
  }
}

EventSource& EventSource::operator=(EventSource&& other) noexcept {
  if (this != &other) {
    reset();
    backend_ = std::exchange(other.backend_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void EventSource::reset() {
  // An id of 0 means no source, so reset may run any number of times and removes a source only
  // once.
  if (auto id = std::exchange(id_, 0); id != 0 && backend_ != nullptr) {
    backend_->remove_source(id);
  }
  backend_ = nullptr;
}

void App::backend_window_created(const std::string& label) {
  for (auto& plugin : plugins_) {
    plugin->on_window_created(*this, label);
  }
}

void App::backend_window_event(const std::string& label, const WindowEvent& reported) {
  // The tracker is made on the first window event, not at construction.
  if (!has_state<UnresponsivePages>()) {
    manage<UnresponsivePages>();
  }
  WindowEvent event = reported;
  // The tracker works on a copy since the reported event is const; when it answers false the event
  // reaches no plug-in or listener and the clean-up below is skipped too.
  if (!state<UnresponsivePages>().on_window_event(*this, label, event)) {
    return;
  }
  for (auto& plugin : plugins_) {
    plugin->on_window_event(*this, label, event);
  }
  auto it = listeners_.find(label);
  if (it != listeners_.end()) {
    // A listener may register another one; iterate over a copy.
    auto listeners = it->second;
    for (auto& listener : listeners) {
      listener(event);
    }
  }
  // What a page made goes with the page: a console that makes a tray icon at every load shows
  // one, its images leave room for the next page's, and no event of a page reaches its
  // successor. The window's page menu bar goes too; a closed window took its own with it.
  if (event.kind == WindowEvent::Kind::kPageCommitted ||
      event.kind == WindowEvent::Kind::kDestroyed) {
    // Listeners added through listen are erased only when the window closes; a new page in the
    // same window keeps them.
    bool closed = event.kind == WindowEvent::Kind::kDestroyed;
    if (closed) {
      listeners_.erase(label);
    }
    release_listeners(*this, label);
    release_page_menus(*this, label, closed ? PageGone::kWindowClosed : PageGone::kPageReplaced);
    // ResourceTable is touched only when something already manages it; none is made here.
    if (has_state<ResourceTable>()) {
      state<ResourceTable>().release_window(label);
    }
  }
}

void App::emit_application_event(std::string_view event, nlohmann::json payload) {
  // Delivered like a page's event.emit: to every window that listens to it.
  (void)invoke_core_command(
      *this,
      {.command = "event.emit", .arguments = {{"event", event}, {"payload", std::move(payload)}}});
}

void App::backend_theme_changed(Theme theme) {
  emit_application_event("theme-changed", std::string(theme_name(theme)));
}

void App::backend_exit_requested() {
  emit_application_event("exit-requested", nullptr);
}

Result<> App::set_menu(const Menu& menu, MenuHandler handler) {
  // The handler and menu are replaced only after the backend accepts the menu; on failure the
  // previous ones stay.
  if (auto installed = backend_->set_application_menu(menu); !installed) {
    return installed;
  }
  menu_handler_ = std::move(handler);
  menu_ = menu;
  return {};
}

void App::backend_menu_activated(const std::string& id) {
  // With no handler set, an activated item is ignored.
  if (menu_handler_) {
    menu_handler_(id);
  }
}

void App::backend_page_menu_activated(std::uint64_t item_key) {
  page_menu_activated(*this, item_key);
}

void App::backend_tray_event(std::uint64_t tray_key, const TrayEvent& event) {
  page_tray_event(*this, tray_key, event);
}

void App::backend_exit() {
  // The run handler hears kExit before page menus are released and before any plug-in's on_exit.
  if (on_run_event_) {
    on_run_event_(*this, RunEvent::kExit);
  }
  release_all_page_menus(*this);
  for (auto& plugin : plugins_) {
    plugin->on_exit(*this);
  }
}

bool WebPolicy::allow_navigation(App&, const NavigationRequest& request) {
  return request.kind != NavigationRequest::Kind::kNewWindow && origin_of(request.url) != "null" &&
         origin_of(request.url) == origin_of(request.home_url);
}

bool App::page_admitted(std::string_view label, std::string_view origin) const {
  // Both the window's label and the page's origin must be admitted.
  return context_.permissions.windows.contains(label) &&
         origin_admitted(context_.permissions, origin, origin_gate_);
}

void App::emit_to_page(const std::string& label,
                       const std::string& event,
                       const nlohmann::json& payload) {
  // Judged by the page the window shows at this moment, not the one that listened.
  auto address = backend_->url(label);
  // If the window's address cannot be read, the event is dropped.
  if (!address || !page_admitted(label, origin_of(*address))) {
    return;
  }
  deliver_event(*this, label, event, payload);
}

bool App::backend_navigation(const NavigationRequest& request) {
  return web_policy_->allow_navigation(*this, request);
}

bool App::backend_download(const DownloadRequest& request) {
  return web_policy_->allow_download(*this, request);
}

void App::backend_download_failed(const DownloadRequest& request, const std::string& message) {
  web_policy_->download_failed(*this, request, message);
}

bool App::backend_permission(const PermissionRequest& request) {
  return web_policy_->allow_permission(*this, request);
}

std::vector<std::string> App::backend_notification_origins() {
  return web_policy_->notification_origins(*this);
}

std::optional<std::vector<std::string>> App::backend_shown_origins() {
  return web_policy_->shown_origins(*this);
}

bool App::backend_prompt(const PromptRequest& request) {
  return web_policy_->allow_prompt(*this, request);
}

void App::backend_drag(const std::string& label, const DragEvent& event) {
  // Indexing assumes the DragEvent::Kind enumerators run kEnter, kOver, kLeave, kDrop from 0.
  static constexpr std::string_view kNames[] = {"drag-enter", "drag-over", "drag-leave",
                                                "drag-drop"};
  nlohmann::json payload = nlohmann::json::object();
  // A leave carries no position; only enter and drop carry the dropped paths.
  if (event.kind != DragEvent::Kind::kLeave) {
    payload["position"] = {{"x", event.position.x}, {"y", event.position.y}};
  }
  if (event.kind == DragEvent::Kind::kEnter || event.kind == DragEvent::Kind::kDrop) {
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : event.paths) {
      paths.push_back(path.string());
    }
    payload["paths"] = std::move(paths);
  }
  emit_to_page(label, std::string(kNames[static_cast<int>(event.kind)]), payload);
}

AppBuilder& AppBuilder::web_policy(std::unique_ptr<WebPolicy> policy) {
  web_policy_ = std::move(policy);
  return *this;
}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::commands(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::launch(SetupStep step) {
  launch_ = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

std::unique_ptr<App> AppBuilder::build(Context context, std::unique_ptr<Backend> backend) {
  // The builder's plug-ins, handler and setup are moved out, so a second build gets none of them.
  auto app = std::make_unique<App>(std::move(context), std::move(backend), std::move(plugins_),
                                   std::move(commands_), std::move(setup_));
  app->launch_ = std::move(launch_);
  // Without a policy set on the builder, the App keeps the default WebPolicy its constructor made.
  if (web_policy_) {
    app->web_policy_ = std::move(web_policy_);
  }
  // Plug-ins may need the built application before anything runs (the window-state plug-in
  // reads its file here).
  for (auto& plugin : app->plugins_) {
    plugin->on_build(*app);
  }
  return app;
}

}  // namespace webshell
