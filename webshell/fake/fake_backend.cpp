/*
 * An in-memory backend that stands in for a real windowing engine behind a BackendHost. It records
 * each window operation as a text line in calls_, keeps windows keyed by label with their creation
 * order in order_, and answers state and geometry queries from those records. Failures are
 * scripted with fail(), which check() consults before each operation. A small loop drives timers
 * and waitables through run_once(), while destroy() only queues labels that run_pending() later
 * removes, telling the host about each one. attach() must come before run() or page_call(),
 * because both use host_ without a null test.
 */
#include "webshell/fake_backend.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "webshell/assets.h"
#include "webshell/paths.h"

namespace webshell {

namespace {

// The address the engine would report for the window's page.
std::string address_of(const WindowUrl& url) {
  // Built-in pages report kBuiltInOrigin with the value appended; every other kind is reported
  // exactly as given.
  return url.kind == WindowUrl::Kind::kBuiltIn ? fmt::format("{}{}", kBuiltInOrigin, url.value)
                                               : url.value;
}

}  // namespace

FakeBackend::FakeBackend() = default;

FakeBackend::~FakeBackend() {
  // Sources are dropped here because a callback may capture this, as the timer from
  // end_page_process does.
  remove_all_sources();
}

// The key is the pair (operation, label), and a repeat call for the same pair replaces the
// message. An empty label applies the failure to every label of that operation, because check()
// tries the exact pair first and then the pair with an empty label.
void FakeBackend::fail(std::string operation, std::string label, std::string message) {
  failures_[{std::move(operation), std::move(label)}] = std::move(message);
}

void FakeBackend::attach(BackendHost& host, const Context& context) {
  // The backend keeps only a raw pointer, so the host must outlive any call that reaches host_.
  host_ = &host;
  product_name_ = context.identity.name;
}

int FakeBackend::run() {
  host_->backend_starting();
  host_->backend_ready();
  // The loop lasts while it is held (set-up still waits), as a real one would; windows of the
  // fake never close on their own, so it does not wait for them.
  while (!quit_status_ && holds_ > 0) {
    // The one-hour deadline only bounds a pass with nothing due; an earlier timer shortens the
    // wait inside run_once.
    run_once(std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
  // When the loop ends because holds_ reached zero with no quit requested, run() reports status 0.
  if (!quit_status_) {
    quit_status_ = 0;
  }
  host_->backend_exit();
  // Clearing after backend_exit also drops any source the host added while handling the exit.
  remove_all_sources();
  return *quit_status_;
}

void FakeBackend::remove_all_sources() {
  // Callbacks dropped here may remove sources of their own: empty the table first.
  auto sources = std::move(sources_);
  // A moved-from map is valid but unspecified, so clear() makes sure it is empty before the old
  // callbacks are destroyed; a callback's destructor may then call remove_source on a consistent
  // table.
  sources_.clear();
  sources.clear();
}

SourceId FakeBackend::add_timer(std::chrono::milliseconds delay, SourceCallback fire) {
  // Ids start at 1 and only grow, so an id is never reused within one backend. The waitable -1
  // marks a one-shot timer whose due time is fixed when it is added.
  SourceId id = ++next_source_;
  sources_[id] = {std::chrono::steady_clock::now() + delay, -1,
                  std::make_shared<SourceCallback>(std::move(fire))};
  return id;
}

SourceId FakeBackend::add_waitable(Waitable waitable, SourceCallback ready) {
  SourceId id = ++next_source_;
  // A waitable source has no due time and stays registered after it fires, until remove_source
  // drops it.
  sources_[id] = {std::nullopt, waitable, std::make_shared<SourceCallback>(std::move(ready))};
  return id;
}

void FakeBackend::remove_source(SourceId id) {
  // The node is destroyed only when this function returns, after the entry has already left
  // sources_. An unknown id gives an empty node and changes nothing.
  auto node = sources_.extract(id);
}

bool FakeBackend::run_once(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // The wait is capped by the earliest timer or the deadline, whichever is sooner. For example,
  // with a timer due 250.2 ms from now, ceil gives a 251 ms wait, and a timer that is already
  // overdue gives a negative span that max clamps to 0.
  auto until = deadline;
  std::vector<Waitable> watched;
  std::vector<SourceId> watched_ids;
  for (const auto& [id, source] : sources_) {
    if (source.due) {
      until = std::min(until, *source.due);
    } else {
      watched.push_back(source.waitable);
      watched_ids.push_back(id);
    }
  }
  // Each entry of the result is read as the answer for the waitable in the same position, so
  // ready[i] belongs to watched_ids[i].
  auto ready = wait_for_waitables(
      watched, std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now())));
  std::vector<SourceId> due;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (ready[i]) {
      due.push_back(watched_ids[i]);
    }
  }
  // The time is read after the wait, so timers that came due during it also fire in this pass.
  auto now = Clock::now();
  for (const auto& [id, source] : sources_) {
    if (source.due && *source.due <= now) {
      due.push_back(id);
    }
  }
  // Ready waitables run before due timers, and everything runs from a list of ids taken up front.
  for (SourceId id : due) {
    // An earlier callback may have removed this source.
    auto it = sources_.find(id);
    if (it == sources_.end()) {
      continue;
    }
    // Copying the shared_ptr keeps the callback alive while it runs, even if it removes its own
    // source.
    auto callback = it->second.callback;  // alive while it runs, even if it removes itself
    // Timers are erased before they run, which makes them one-shot and lets a callback add a fresh
    // timer. Waitables stay registered.
    if (it->second.due) {
      sources_.erase(it);
    }
    (*callback)();
  }
  return !due.empty();
}

bool FakeBackend::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop also stops when no sources remain, because nothing could change after that. The final
  // done() call still reports true if the condition was met on the last pass.
  while (!done() && !sources_.empty() && std::chrono::steady_clock::now() < deadline) {
    run_once(deadline);
  }
  return done();
}

void FakeBackend::prepare_window(std::string_view label) {
  calls_.push_back(fmt::format("prepare {}", label));
  // create_window consumes this entry and sets was_prepared on the new window.
  prepared_.emplace(label);
}

void FakeBackend::discard_prepared(std::string_view label) {
  // Unknown labels are ignored and leave no line in calls_.
  if (auto it = prepared_.find(label); it != prepared_.end()) {
    calls_.push_back(fmt::format("discard {}", label));
    prepared_.erase(it);
  }
}

Result<> FakeBackend::check(std::string_view operation, std::string_view label) {
  // The attempt is logged before the failure lookup, so calls_ shows failed operations too. For
  // example, after fail("show","main","x"), show("main") logs "show main" and returns the error
  // "x", while show("other") succeeds unless fail("show","") has also been set.
  calls_.push_back(fmt::format("{} {}", operation, label));
  for (const auto& key : {std::pair{std::string(operation), std::string(label)},
                          std::pair{std::string(operation), std::string()}}) {
    if (auto it = failures_.find(key); it != failures_.end()) {
      return webshell::fail(it->second);
    }
  }
  return {};
}

Result<FakeBackend::FakeWindow*> FakeBackend::existing(std::string_view operation,
                                                       std::string_view label) {
  // A scripted failure wins over the "not found" error, and a missing window is still logged in
  // calls_.
  if (auto checked = check(operation, label); !checked) {
    return std::unexpected(checked.error());
  }
  FakeWindow* window = find(label);
  if (window == nullptr) {
    return webshell::fail(fmt::format("window {} not found", label));
  }
  return window;
}

FakeBackend::FakeWindow* FakeBackend::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Result<std::filesystem::path> FakeBackend::resource_directory() {
  // An explicit resource_dir takes precedence. Otherwise the package lookup receives
  // resource_error and the result of executable(), which fails when executable_path is unset.
  if (!resource_dir) {
    // The same fallback as the real backends, on the fake executable.
    return paths::package_resource_directory(product_name_, resource_error, executable());
  }
  return *resource_dir;
}

Result<std::filesystem::path> FakeBackend::executable() {
  if (!executable_path) {
    return webshell::fail("no executable");
  }
  return *executable_path;
}

Result<std::filesystem::path> FakeBackend::user_data_directory() {
  if (!data_dir) {
    return webshell::fail("no data directory");
  }
  return *data_dir;
}

Result<std::filesystem::path> FakeBackend::temp_directory() {
  if (!temp_dir) {
    return webshell::fail("no temporary directory");
  }
  return *temp_dir;
}

Result<> FakeBackend::create_window(const WindowOptions& options) {
  if (auto checked = check("create", options.label); !checked) {
    return checked;
  }
  // A duplicate label is rejected after the check, so the attempt still appears in calls_.
  if (windows_.contains(options.label)) {
    return webshell::fail(fmt::format("a window labelled {} already exists", options.label));
  }
  FakeWindow window;
  window.was_prepared = prepared_.erase(options.label) > 0;
  window.options = options;
  window.url = address_of(options.url);
  // The requested size is rounded to whole pixels; a width of 800.6 is stored as 801.
  window.size = {static_cast<std::uint32_t>(std::lround(options.inner_size.width)),
                 static_cast<std::uint32_t>(std::lround(options.inner_size.height))};
  // Only the maximize and minimize traits come from the options, and each is set only when its
  // button is kShown.
  window.traits.maximizable = options.maximize == WindowButton::kShown;
  window.traits.minimizable = options.minimize == WindowButton::kShown;
  windows_.emplace(options.label, std::move(window));
  order_.push_back(options.label);
  // The newest window always takes focus and goes to the end of order_. The host hears of it only
  // if one is attached.
  focused_ = options.label;
  if (host_ != nullptr) {
    host_->backend_window_created(options.label);
  }
  return {};
}

bool FakeBackend::has_window(std::string_view label) {
  return windows_.contains(label);
}

std::vector<std::string> FakeBackend::window_labels() {
  // This returns a copy, in creation order, of the labels of windows that have not yet been
  // removed by run_pending.
  return order_;
}

Result<> FakeBackend::show(std::string_view label) {
  auto window = existing("show", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  (*window)->visible = true;
  return {};
}

Result<> FakeBackend::unminimize(std::string_view label) {
  auto window = existing("unminimize", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  (*window)->minimized = false;
  return {};
}

Result<> FakeBackend::focus(std::string_view label) {
  auto window = existing("focus", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  // Focusing ignores visibility and minimization; it only moves focused_.
  focused_ = std::string(label);
  return {};
}

Result<> FakeBackend::destroy(std::string_view label) {
  if (auto window = existing("destroy", label); !window) {
    return std::unexpected(window.error());
  }
  // The window stays queryable until run_pending runs. Queuing the same label twice does no harm,
  // because run_pending skips labels that are already gone.
  pending_destroy_.emplace_back(label);
  return {};
}

void FakeBackend::run_pending() {
  // The queue is taken out first, so a host handler that destroys more windows during the loop
  // fills a fresh queue, which the next call handles.
  auto pending = std::move(pending_destroy_);
  pending_destroy_.clear();
  for (const auto& label : pending) {
    if (!windows_.contains(label)) {
      continue;
    }
    windows_.erase(label);
    std::erase(order_, label);
    if (focused_ == label) {
      focused_.reset();
    }
    if (host_ != nullptr) {
      host_->backend_window_event(label, {WindowEvent::Kind::kDestroyed});
    }
  }
}

void FakeBackend::close_by_user(const std::string& label) {
  if (!windows_.contains(label)) {
    return;
  }
  if (host_ != nullptr) {
    // The host hears the close request, and then the window is destroyed whatever the handler did.
    host_->backend_window_event(label, {WindowEvent::Kind::kCloseRequested});
  }
  pending_destroy_.push_back(label);
  run_pending();
}

void FakeBackend::emit(const std::string& label, const WindowEvent& event) {
  // Resize and scale-change events update the recorded size, and only a scale change updates the
  // scale factor. The host receives the event even when no window has that label.
  if (auto* window = find(label)) {
    if (event.kind == WindowEvent::Kind::kResized ||
        event.kind == WindowEvent::Kind::kScaleFactorChanged) {
      window->size = event.size;
    }
    if (event.kind == WindowEvent::Kind::kScaleFactorChanged) {
      window->scale_factor = event.scale_factor;
    }
  }
  if (host_ != nullptr) {
    host_->backend_window_event(label, event);
  }
}

Result<bool> FakeBackend::is_focused(std::string_view label) {
  if (auto window = existing("is_focused", label); !window) {
    return std::unexpected(window.error());
  }
  // The result is false when no window has focus.
  return focused_ && *focused_ == label;
}

Result<PhysicalSize> FakeBackend::inner_size(std::string_view label) {
  auto window = existing("inner_size", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  return (*window)->size;
}

Result<double> FakeBackend::scale_factor(std::string_view label) {
  auto window = existing("scale_factor", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  return (*window)->scale_factor;
}

Result<std::string> FakeBackend::url(std::string_view label) {
  auto window = existing("url", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  return (*window)->url;
}

Result<> FakeBackend::evaluate_script(std::string_view label, std::string_view script) {
  auto window = existing("eval", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  (*window)->scripts.emplace_back(script);
  return {};
}

Result<> FakeBackend::set_zoom(std::string_view label, double factor) {
  auto window = existing("set_zoom", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  (*window)->zoom = factor;
  return {};
}

Result<> FakeBackend::navigate(std::string_view label, const WindowUrl& url) {
  auto window = existing("navigate", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  (*window)->url = address_of(url);
  return {};
}

Result<> FakeBackend::end_page_process(std::string_view label) {
  auto window = existing("end_page_process", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  // Heard of later, as an engine reports a process it has ended.
  add_timer(std::chrono::milliseconds(0), [this, label = std::string(label)] {
    WindowEvent ended{WindowEvent::Kind::kPageProcessEnded};
    ended.detail = "the page process was ended";
    emit(label, ended);
  });
  return {};
}

Result<> FakeBackend::set_application_menu(const Menu& new_menu) {
  // The check uses an empty label, so only fail("set_menu", "") can make this operation fail.
  if (auto checked = check("set_menu", ""); !checked) {
    return checked;
  }
  menu = new_menu;
  return {};
}

void FakeBackend::activate_menu_item(const std::string& id) {
  if (host_ != nullptr) {
    host_->backend_menu_activated(id);
  }
}

Result<std::string> FakeBackend::title(std::string_view label) {
  auto window = existing("title", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  return (*window)->options.title;
}

Result<> FakeBackend::show_message_dialog(std::string_view label, const MessageDialog& dialog) {
  // No label: a box of the application's own, owned by no window.
  if (auto window = existing("message_dialog", label); !label.empty() && !window) {
    return std::unexpected(window.error());
  }
  message_dialogs.emplace_back(label, dialog);
  return {};
}

void FakeBackend::show_file_dialog(std::string_view label,
                                   const FileDialog& dialog,
                                   FileDialogDone done) {
  if (auto window = existing("file_dialog", label); !window) {
    // Errors reach the caller through done. On success, done is kept in file_dialogs to be
    // answered later.
    done(std::unexpected(window.error()));
    return;
  }
  file_dialogs.emplace_back(dialog, std::move(done));
}

Result<PhysicalBounds> FakeBackend::webview_bounds(std::string_view label) {
  auto window = existing("webview_bounds", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  PhysicalSize size = (*window)->size;
  // The bar is capped at the window height so that the subtraction below cannot wrap. For example,
  // a 600 px window with a 30 px bar gives y 30 and height 570, and a 20 px window gives a bar of
  // 20 and height 0.
  std::uint32_t bar = menu ? std::min(menu_bar_height, size.height) : 0;
  return PhysicalBounds{{0, static_cast<std::int32_t>(bar)}, {size.width, size.height - bar}};
}

// The geometry operations share one shape: find the window, then read or change one field.
#define FAKE_GETTER(Type, name, expression)                \
  Result<Type> FakeBackend::name(std::string_view label) { \
    auto window = existing(#name, label);                  \
    if (!window) {                                         \
      return std::unexpected(window.error());              \
    }                                                      \
    const FakeWindow& w = **window;                        \
    return expression;                                     \
  }
// #name turns the method name into the operation name, so fail("set_maximized", label, message)
// targets that setter.
#define FAKE_SETTER(Type, name, field)                             \
  Result<> FakeBackend::name(std::string_view label, Type value) { \
    auto window = existing(#name, label);                          \
    if (!window) {                                                 \
      return std::unexpected(window.error());                      \
    }                                                              \
    (*window)->field = value;                                      \
    return {};                                                     \
  }

// is_maximizable reads the creation options, while traits() reports the traits copied from them
// when the window was created.
FAKE_GETTER(PhysicalPosition, outer_position, w.position)
FAKE_GETTER(bool, is_maximized, w.maximized)
FAKE_GETTER(bool, is_minimized, w.minimized)
FAKE_GETTER(bool, is_visible, w.visible)
FAKE_GETTER(bool, is_decorated, w.decorated)
FAKE_GETTER(bool, is_fullscreen, w.fullscreen)
FAKE_GETTER(bool, is_maximizable, w.options.maximize == WindowButton::kShown)
FAKE_SETTER(PhysicalPosition, set_outer_position, position)
FAKE_SETTER(PhysicalSize, set_inner_size, size)
FAKE_SETTER(bool, set_maximized, maximized)
FAKE_SETTER(bool, set_decorated, decorated)
FAKE_SETTER(bool, set_fullscreen, fullscreen)

#undef FAKE_GETTER
#undef FAKE_SETTER

Result<> FakeBackend::set_window_page_menu(std::string_view label, const PageMenu* menu) {
  if (auto window = existing("set_window_page_menu", label); !window) {
    return std::unexpected(window.error());
  }
  // A null menu removes the window's entry; otherwise a copy replaces any earlier one.
  if (menu == nullptr) {
    window_page_menus.erase(std::string(label));
  } else {
    window_page_menus.insert_or_assign(std::string(label), *menu);
  }
  return {};
}

Result<> FakeBackend::set_application_page_menu(const PageMenu* menu) {
  if (auto checked = check("set_application_page_menu", ""); !checked) {
    return checked;
  }
  // A null pointer clears the stored menu; otherwise a copy of the menu is kept.
  application_page_menu = menu != nullptr ? std::optional(*menu) : std::nullopt;
  return {};
}

Result<> FakeBackend::popup_page_menu(std::string_view label,
                                      const PageMenu& menu,
                                      std::optional<ViewPoint> at) {
  if (auto window = existing("popup_page_menu", label); !window) {
    return std::unexpected(window.error());
  }
  popups.emplace_back(std::string(label), menu, at);
  return {};
}

void FakeBackend::update_page_menu(const PageMenu& menu) {
  // There is no check(), so this operation cannot be scripted to fail. Every stored copy whose key
  // matches, whether on a window, the application or a tray, is replaced with the new menu.
  calls_.push_back(fmt::format("update_page_menu {}", menu.key));
  page_menu_updates.push_back(menu);
  for (auto& [label, shown] : window_page_menus) {
    if (shown.key == menu.key) {
      shown = menu;
    }
  }
  if (application_page_menu && application_page_menu->key == menu.key) {
    application_page_menu = menu;
  }
  for (auto& [key, tray] : trays) {
    if (tray.menu && tray.menu->key == menu.key) {
      tray.menu = menu;
    }
  }
}

void FakeBackend::forget_page_menu(std::uint64_t key) {
  // Forgetting a menu is only logged; stored copies are left as they are.
  calls_.push_back(fmt::format("forget_page_menu {}", key));
}

Result<> FakeBackend::set_tray_icon(std::uint64_t key, const TrayIconState& state) {
  // While no_tray holds a message, every set_tray_icon call fails with it and leaves trays
  // unchanged.
  if (no_tray) {
    return webshell::fail(*no_tray);
  }
  trays.insert_or_assign(key, state);
  return {};
}

void FakeBackend::remove_tray_icon(std::uint64_t key) {
  trays.erase(key);
}

Result<bool> FakeBackend::tray_icon_hosted(std::uint64_t key) {
  if (!trays.contains(key)) {
    return webshell::fail("no such tray icon");
  }
  // One tray_hosted value answers for every registered key.
  return tray_hosted;
}

Result<PhysicalPosition> FakeBackend::inner_position(std::string_view label) {
  // These operation names use hyphens, so scripted failures must use them too, for example
  // "inner-position".
  auto window = existing("inner-position", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  return (*window)->inner_position;
}

Result<PhysicalSize> FakeBackend::outer_size(std::string_view label) {
  auto window = existing("outer-size", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  // The outer size is the inner size plus frame_extra; an 800x600 window with a 0x28 frame gives
  // 800x628.
  return PhysicalSize{(*window)->size.width + (*window)->frame_extra.width,
                      (*window)->size.height + (*window)->frame_extra.height};
}

Result<WindowTraits> FakeBackend::traits(std::string_view label) {
  auto window = existing("traits", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  return (*window)->traits;
}

Result<PhysicalPosition> FakeBackend::cursor_position() {
  if (auto checked = check("cursor-position", ""); !checked) {
    return std::unexpected(checked.error());
  }
  if (!fake_cursor) {
    return webshell::fail("the fake display does not tell where the pointer is");
  }
  return *fake_cursor;
}

Result<> FakeBackend::toggle_devtools(std::string_view label) {
  auto window = existing("toggle-devtools", label);
  if (!window) {
    return std::unexpected(window.error());
  }
  (*window)->devtools_open = !(*window)->devtools_open;
  return {};
}

Result<Image> FakeBackend::decode_image(std::span<const std::uint8_t> bytes) {
  if (auto checked = check("decode-image", ""); !checked) {
    return std::unexpected(checked.error());
  }
  if (!image_decoder) {
    return webshell::fail("the fake backend decodes no images");
  }
  return image_decoder(bytes);
}

Result<Image> FakeBackend::load_image(const std::filesystem::path& path) {
  std::string text = path.string();
  // The path's text is handed to the decoder as the image bytes, so image_decoder sees the path
  // rather than any file contents.
  return decode_image(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<std::filesystem::path> FakeBackend::base_directory(BaseDirectory directory) {
  if (auto it = fake_directories.find(directory); it != fake_directories.end()) {
    return it->second;
  }
  // Only directories placed in fake_directories exist; any other kind fails and names the
  // directory.
  return webshell::fail(
      fmt::format("the desktop defines no {} directory", base_directory_name(directory)));
}

Result<> FakeBackend::web_engine_available() {
  if (engine_missing) {
    return webshell::fail(*engine_missing);
  }
  return {};
}

Result<> FakeBackend::start_web_engine(const WebsiteData& data) {
  // Only the first start succeeds, and website_data keeps that first data.
  if (website_data) {
    return webshell::fail("the web engine has already started");
  }
  website_data = data;
  return {};
}

std::optional<Result<nlohmann::json>> FakeBackend::page_call(const Invocation& call) {
  std::optional<Result<nlohmann::json>> answer;
  // An answer exists only if the host calls the callback before backend_invoke returns; otherwise
  // the result is nullopt.
  host_->backend_invoke(call, [&](Result<nlohmann::json> result) { answer = std::move(result); });
  return answer;
}

}  // namespace webshell
