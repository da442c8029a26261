// The desktop backend is a module, loaded once the application's launch step has run. The
// toolkit and the web engine bring about 170 libraries whose mapping, relocation and
// constructors took about 120 ms before main: linked into the executable they held back the
// launch step, which starts a helper service that needs none of them. Until the module is
// loaded, the stand-in below answers what the launch step asks (paths, the environment, event
// sources, an exit); from then on every call goes to the module's backend.
//
// This file is part of the executable and includes no toolkit header.

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "display_probe_gtk.h"
#include "module_gtk.h"
#include "module_stamp_gtk.h"
#include "page_messages_gtk.h"
#include "webshell/backend.h"
#include "webshell/paths.h"
#include "webshell/platform.h"
#include "webshell/posix.h"
#include "webshell/process.h"

namespace webshell {

namespace {

// The one line a start that cannot go on ends with.
void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The executable's folder: the bundle, which holds the module and the page extension.
Result<std::filesystem::path> bundle_folder() {
  auto executable = paths::executable();
  if (!executable) {
    return std::unexpected(executable.error());
  }
  return executable->parent_path();
}

// Code that others could change would run as this user: the module, the page extension and
// every folder whose entries could be swapped for others' (theirs and the bundle's) are
// refused unless only their owner, this user or root, can change them.
Result<> check_loaded_code(std::string_view what,
                           const std::filesystem::path& code,
                           const std::vector<std::filesystem::path>& holders) {
  for (const auto& path : holders) {
    if (auto checked = check_only_owner_can_change(path); !checked) {
      return fail(fmt::format("refused {} {}: {}", what, code.string(), checked.error().message));
    }
  }
  return {};
}

// Sources added before the module is loaded carry this bit, so they never meet the module's own
// numbers; they are handed to the module as it loads.
constexpr SourceId kEarlySource = SourceId{1} << 63;

class ModuleBackend final : public Backend {
 public:
  ModuleBackend() : inherited_environment_(current_environment()) {
    remember_inherited_environment(inherited_environment_);
  }

  void attach(BackendHost& host, const Context& context) override {
    host_ = &host;
    context_ = &context;
    if (module_) {
      module_->attach(host, context);
    }
  }

  int run() override;

  void quit(int status) override {
    if (module_) {
      module_->quit(status);
    } else if (!exit_status_ || *exit_status_ == 0) {
      exit_status_ = status;
    }
  }
  // A refused module leaves nothing to hold: the run ends without a loop.
  void hold() override {
    if (!refused_) {
      loaded().hold();
    }
  }
  void release() override {
    if (!refused_) {
      loaded().release();
    }
  }

  SourceId add_timer(std::chrono::milliseconds delay, SourceCallback fire) override {
    if (module_) {
      return module_->add_timer(delay, std::move(fire));
    }
    return add_early(
        {.due = std::chrono::steady_clock::now() + delay, .callback = std::move(fire)});
  }
  SourceId add_waitable(Waitable waitable, SourceCallback ready) override {
    if (module_) {
      return module_->add_waitable(waitable, std::move(ready));
    }
    return add_early({.waitable = waitable, .callback = std::move(ready)});
  }
  void remove_source(SourceId id) override {
    if ((id & kEarlySource) == 0) {
      if (module_) {
        module_->remove_source(id);
      }
      return;
    }
    auto node = early_.extract(id);
    if (!node.empty() && module_) {
      module_->remove_source(node.mapped().handed_as);
    }
  }

  void prepare_window(std::string_view label) override { loaded().prepare_window(label); }
  void discard_prepared(std::string_view label) override {
    if (module_) {
      module_->discard_prepared(label);
    }
  }

  // Where things are and what the process was started with do not need the toolkit.
  Result<std::filesystem::path> resource_directory() override {
    return gtk::resource_directory(*context_);
  }
  Result<std::filesystem::path> executable() override { return paths::executable(); }
  Result<std::filesystem::path> user_data_directory() override {
    return paths::user_data_directory();
  }
  Result<std::filesystem::path> temp_directory() override { return paths::temp_directory(); }
  Environment inherited_environment() override { return inherited_environment_; }

  // The engine is part of the module: it can run when the module is there and safe to load,
  // which the launch step asks before it starts anything.
  Result<> web_engine_available() override {
    auto module = checked_module();
    return module ? Result<>{} : std::unexpected(module.error());
  }
  void web_policy_changed() override {
    if (module_) {
      module_->web_policy_changed();
    }
  }

  // Everything else is the module's.
  Result<> create_window(const WindowOptions& options) override {
    return loaded().create_window(options);
  }
  bool has_window(std::string_view label) override { return module_ && module_->has_window(label); }
  std::vector<std::string> window_labels() override {
    return module_ ? module_->window_labels() : std::vector<std::string>{};
  }
  Result<> show(std::string_view label) override { return loaded().show(label); }
  Result<> unminimize(std::string_view label) override { return loaded().unminimize(label); }
  Result<> focus(std::string_view label) override { return loaded().focus(label); }
  Result<> destroy(std::string_view label) override { return loaded().destroy(label); }
  Result<bool> is_focused(std::string_view label) override { return loaded().is_focused(label); }
  Result<PhysicalSize> inner_size(std::string_view label) override {
    return loaded().inner_size(label);
  }
  Result<double> scale_factor(std::string_view label) override {
    return loaded().scale_factor(label);
  }
  Result<std::string> url(std::string_view label) override { return loaded().url(label); }
  Result<> evaluate_script(std::string_view label, std::string_view script) override {
    return loaded().evaluate_script(label, script);
  }
  Result<> set_zoom(std::string_view label, double factor) override {
    return loaded().set_zoom(label, factor);
  }
  Result<> navigate(std::string_view label, const WindowUrl& url) override {
    return loaded().navigate(label, url);
  }
  Result<> end_page_process(std::string_view label) override {
    return loaded().end_page_process(label);
  }
  Result<> set_application_menu(const Menu& menu) override {
    return loaded().set_application_menu(menu);
  }
  Result<> set_window_page_menu(std::string_view label, const PageMenu* menu) override {
    return loaded().set_window_page_menu(label, menu);
  }
  Result<> set_application_page_menu(const PageMenu* menu) override {
    return loaded().set_application_page_menu(menu);
  }
  Result<> popup_page_menu(std::string_view label,
                           const PageMenu& menu,
                           std::optional<ViewPoint> at) override {
    return loaded().popup_page_menu(label, menu, at);
  }
  void update_page_menu(const PageMenu& menu) override { loaded().update_page_menu(menu); }
  void forget_page_menu(std::uint64_t key) override {
    if (module_) {
      module_->forget_page_menu(key);
    }
  }
  Result<> set_tray_icon(std::uint64_t key, const TrayIconState& state) override {
    return loaded().set_tray_icon(key, state);
  }
  void remove_tray_icon(std::uint64_t key) override {
    if (module_) {
      module_->remove_tray_icon(key);
    }
  }
  Result<bool> tray_icon_hosted(std::uint64_t key) override {
    return loaded().tray_icon_hosted(key);
  }
  Result<PhysicalPosition> outer_position(std::string_view label) override {
    return loaded().outer_position(label);
  }
  Result<> set_outer_position(std::string_view label, PhysicalPosition position) override {
    return loaded().set_outer_position(label, position);
  }
  Result<> set_inner_size(std::string_view label, PhysicalSize size) override {
    return loaded().set_inner_size(label, size);
  }
  Result<bool> is_maximized(std::string_view label) override {
    return loaded().is_maximized(label);
  }
  Result<bool> is_minimized(std::string_view label) override {
    return loaded().is_minimized(label);
  }
  Result<bool> is_visible(std::string_view label) override { return loaded().is_visible(label); }
  Result<bool> is_decorated(std::string_view label) override {
    return loaded().is_decorated(label);
  }
  Result<bool> is_fullscreen(std::string_view label) override {
    return loaded().is_fullscreen(label);
  }
  Result<bool> is_maximizable(std::string_view label) override {
    return loaded().is_maximizable(label);
  }
  Result<PhysicalBounds> webview_bounds(std::string_view label) override {
    return loaded().webview_bounds(label);
  }
  Result<> set_maximized(std::string_view label, bool maximized) override {
    return loaded().set_maximized(label, maximized);
  }
  Result<> set_decorated(std::string_view label, bool decorated) override {
    return loaded().set_decorated(label, decorated);
  }
  Result<> set_fullscreen(std::string_view label, bool fullscreen) override {
    return loaded().set_fullscreen(label, fullscreen);
  }
  std::vector<Monitor> monitors() override { return loaded().monitors(); }
  bool can_position_windows() override { return loaded().can_position_windows(); }
  Result<std::string> title(std::string_view label) override { return loaded().title(label); }
  Result<> show_message_dialog(std::string_view label, const MessageDialog& dialog) override {
    if (refused_) {
      return fail(refused_->message);  // the toolkit is the module's
    }
    return loaded().show_message_dialog(label, dialog);
  }
  void show_file_dialog(std::string_view label,
                        const FileDialog& dialog,
                        FileDialogDone done) override {
    loaded().show_file_dialog(label, dialog, std::move(done));
  }
  Result<PhysicalPosition> inner_position(std::string_view label) override {
    return loaded().inner_position(label);
  }
  Result<PhysicalSize> outer_size(std::string_view label) override {
    return loaded().outer_size(label);
  }
  Result<WindowTraits> traits(std::string_view label) override { return loaded().traits(label); }
  std::optional<Monitor> primary_monitor() override { return loaded().primary_monitor(); }
  Result<PhysicalPosition> cursor_position() override { return loaded().cursor_position(); }
  Theme theme() override { return loaded().theme(); }
  Result<> toggle_devtools(std::string_view label) override {
    return loaded().toggle_devtools(label);
  }
  Result<Image> decode_image(std::span<const std::uint8_t> bytes) override {
    return loaded().decode_image(bytes);
  }
  Result<Image> load_image(const std::filesystem::path& path) override {
    return loaded().load_image(path);
  }
  Result<std::filesystem::path> base_directory(BaseDirectory directory) override {
    return loaded().base_directory(directory);
  }
  Result<> start_web_engine(const WebsiteData& data) override {
    return loaded().start_web_engine(data);
  }

 private:
  struct EarlySource {
    std::optional<std::chrono::steady_clock::time_point> due;  // a timer; else the waitable
    Waitable waitable{};
    SourceCallback callback;
    SourceId handed_as = 0;  // the module's number once it has the source
  };

  SourceId add_early(EarlySource source) {
    SourceId id = kEarlySource | ++early_count_;
    early_.emplace(id, std::move(source));
    return id;
  }

  // The module and its libraries, once. Asked for before run() (which the shell never does),
  // a module that cannot be loaded ends the process with the one line that says why, since
  // nothing can be shown without it.
  Backend& loaded() {
    if (!module_) {
      auto path = checked_module();
      auto module = path ? load(*path) : std::unexpected(path.error());
      if (!module) {
        say(module.error().message);
        std::exit(1);
      }
      adopt(*std::move(module));
    }
    return *module_;
  }

  Result<std::filesystem::path> checked_module();
  Result<std::filesystem::path> find_module() const;
  Result<std::unique_ptr<Backend>> load(const std::filesystem::path& path) const;
  void adopt(std::unique_ptr<Backend> module);
  int refuse(Error error);
  int end_without_loop(int status);

  BackendHost* host_ = nullptr;
  const Context* context_ = nullptr;
  Environment inherited_environment_;
  std::unique_ptr<Backend> module_;
  std::optional<Result<std::filesystem::path>> checked_;  // the module's path, once checked
  std::optional<Error> refused_;  // why the module was not loaded, once it was not
  std::optional<int> exit_status_;
  std::map<SourceId, EarlySource> early_;
  SourceId early_count_ = 0;
};

// Beside the executable, as the bundle and the package lay it out: never from a search path.
Result<std::filesystem::path> ModuleBackend::find_module() const {
  auto bundle = bundle_folder();
  if (!bundle) {
    return std::unexpected(bundle.error());
  }
  auto path = *bundle / gtk::kModuleFolder / gtk::kModuleFile;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return fail(fmt::format("its desktop module is missing at {}", path.string()));
  }
  auto real = std::filesystem::canonical(path, error);
  if (error) {
    return fail(
        fmt::format("its desktop module {} cannot be read ({})", path.string(), error.message()));
  }
  if (auto checked =
          check_loaded_code("the desktop module", path, {real, real.parent_path(), *bundle});
      !checked) {
    return std::unexpected(checked.error());
  }
  // The engine loads every library in the page extension's folder into each page process.
  auto extensions = *bundle / gtk::page_messages::kExtensionFolder;
  if (std::filesystem::exists(extensions, error)) {
    std::vector<std::filesystem::path> holders{extensions};
    for (std::filesystem::directory_iterator it(extensions, error), end; !error && it != end;
         it.increment(error)) {
      holders.push_back(it->path());
    }
    if (auto checked = check_loaded_code("the page extension folder", extensions, holders);
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  return real;
}

Result<std::filesystem::path> ModuleBackend::checked_module() {
  if (!checked_) {
    checked_ = find_module();
  }
  return *checked_;
}

Result<std::unique_ptr<Backend>> ModuleBackend::load(const std::filesystem::path& path) const {
  // GLib before 2.76 keeps the small blocks it frees in slabs of its own, which go back to the
  // system only when every block of a slab is free: a page's context menu of 10,000 items left
  // 150 MiB behind after it closed. Its plain-allocator mode, all that later versions have, is
  // chosen when GLib loads, so here; a value the user set wins. The engine's processes get it
  // too; the programs the shell starts get the environment it was started with.
  setenv("G_SLICE", "always-malloc", 0);
  // Kept for the life of the process: its libraries hold threads and exit handlers.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return fail(fmt::format("cannot load its desktop module ({})", dlerror()));
  }
  // Compared before anything of the module is called: a module of another build would be
  // handed classes laid out differently.
  const auto* stamp = static_cast<const char*>(dlsym(handle, gtk::kStampSymbol));
  std::string_view own = gtk::kModuleStamp;
  if (stamp == nullptr) {
    return fail(fmt::format(
        "the desktop module {} is from another build (it has no stamp; this program's is {})",
        path.string(), own));
  }
  std::string_view theirs(stamp, strnlen(stamp, 256));
  if (theirs != own) {
    return fail(fmt::format(
        "the desktop module {} is from another build (its stamp is {}; this program's is {})",
        path.string(), theirs, own));
  }
  auto* create = reinterpret_cast<gtk::CreateBackend*>(dlsym(handle, gtk::kCreateBackend));
  if (create == nullptr) {
    return fail(fmt::format("the desktop module {} has no {}", path.string(), gtk::kCreateBackend));
  }
  return std::unique_ptr<Backend>(create());
}

void ModuleBackend::adopt(std::unique_ptr<Backend> module) {
  module_ = std::move(module);
  if (host_ != nullptr) {
    module_->attach(*host_, *context_);
  }
  if (exit_status_) {
    module_->quit(*exit_status_);
  }
  auto now = std::chrono::steady_clock::now();
  for (auto& [id, source] : early_) {
    source.handed_as =
        source.due ? module_->add_timer(
                         std::chrono::ceil<std::chrono::milliseconds>(std::max(
                             *source.due - now, std::chrono::steady_clock::duration::zero())),
                         std::move(source.callback))
                   : module_->add_waitable(source.waitable, std::move(source.callback));
  }
}

// The one start sequence: the display, the launch step, the module, then the module's loop.
int ModuleBackend::run() {
  if (module_) {
    return module_->run();
  }
  // Without a display the toolkit would end the process inside its own start with its own
  // message; said here instead, before anything is started or loaded. A raw connection tells
  // in a millisecond, where loading the module and starting the toolkit take hundreds.
  if (!gtk::display_answers()) {
    say(gtk::no_display_line(context_->identity.name));
    return 1;
  }
  // Held until the module's event loop handles them: ending in between would leave the
  // launched service to its own end without the shell's orderly stop.
  hold_termination_signals();
  // The launch step asks whether the engine can run (the module is there and safe to load)
  // before it starts anything.
  host_->backend_starting();
  if (exit_status_) {
    // Ended while launching (another shell serves the data): no toolkit at all.
    return end_without_loop(*exit_status_);
  }
  auto path = checked_module();
  auto module = path ? load(*path) : std::unexpected(path.error());
  if (!module) {
    return refuse(std::move(module.error()));
  }
  adopt(*std::move(module));
  return module_->run();
}

// Nothing can be shown without the module: the application hears it as an engine that failed
// before any window, and reports it (the line, the diagnostic file) as every failed start.
int ModuleBackend::refuse(Error error) {
  refused_ = error;
  WindowEvent failed{WindowEvent::Kind::kEngineFailed};
  failed.detail = std::move(error.message);
  host_->backend_window_event("", failed);
  return end_without_loop(exit_status_ && *exit_status_ != 0 ? *exit_status_ : 1);
}

// The application's exit handlers stop what the launch step started before a held signal may
// end the process.
int ModuleBackend::end_without_loop(int status) {
  host_->backend_exit();
  early_.clear();
  release_termination_signals();
  return status;
}

}  // namespace

std::unique_ptr<Backend> make_platform_backend() {
  return std::make_unique<ModuleBackend>();
}

}  // namespace webshell
