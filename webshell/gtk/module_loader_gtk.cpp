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
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "display_probe_gtk.h"
#include "module_gtk.h"
#include "webshell/backend.h"
#include "webshell/paths.h"
#include "webshell/platform.h"
#include "webshell/posix.h"
#include "webshell/process.h"

namespace webshell {

namespace {

// The one line a start that cannot go on ends with.
void say(const Error& error) {
  std::fprintf(stderr, "%s\n", error.message.c_str());
  std::fflush(stderr);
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
  void hold() override { loaded().hold(); }
  void release() override { loaded().release(); }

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

  // The engine is part of the module: present once the module loads.
  Result<> web_engine_available() override {
    return module_ ? module_->web_engine_available() : Result<>{};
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

  // The module and its libraries, once; a module that cannot be loaded ends the process, with
  // the one line that says why, since nothing can be shown without it.
  Backend& loaded() {
    if (!module_) {
      auto path = module_path();
      auto module = path ? load(*path) : std::unexpected(path.error());
      if (!module) {
        say(module.error());
        std::exit(1);
      }
      adopt(*std::move(module));
    }
    return *module_;
  }

  std::string failure(std::string_view reason) const;
  Result<std::filesystem::path> module_path() const;
  Result<std::unique_ptr<Backend>> load(const std::filesystem::path& path) const;
  void adopt(std::unique_ptr<Backend> module);
  int end_without_loop(int status);

  BackendHost* host_ = nullptr;
  const Context* context_ = nullptr;
  Environment inherited_environment_;
  std::unique_ptr<Backend> module_;
  std::optional<int> exit_status_;
  std::map<SourceId, EarlySource> early_;
  SourceId early_count_ = 0;
};

std::string ModuleBackend::failure(std::string_view reason) const {
  return fmt::format("{} shell failed to start: {}",
                     context_ != nullptr ? context_->identity.name : std::string("The"), reason);
}

// Beside the executable, as the bundle and the package lay it out: never from a search path.
Result<std::filesystem::path> ModuleBackend::module_path() const {
  auto executable = paths::executable();
  if (!executable) {
    return fail(failure(executable.error().message));
  }
  auto path = executable->parent_path() / gtk::kModuleFolder / gtk::kModuleFile;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return fail(failure(fmt::format("its desktop module is missing at {}", path.string())));
  }
  return path;
}

Result<std::unique_ptr<Backend>> ModuleBackend::load(const std::filesystem::path& path) const {
  // Kept for the life of the process: its libraries hold threads and exit handlers.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return fail(failure(fmt::format("cannot load its desktop module ({})", dlerror())));
  }
  auto* create = reinterpret_cast<gtk::CreateBackend*>(dlsym(handle, gtk::kCreateBackend));
  if (create == nullptr) {
    return fail(failure(
        fmt::format("the desktop module {} has no {}", path.string(), gtk::kCreateBackend)));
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

int ModuleBackend::run() {
  // The launch step runs before the module loads; a display that does not answer is left to
  // the module's own start, which says so before anything is launched.
  if (!module_ && gtk::display_answers()) {
    // A bundle without its module is found before anything starts.
    auto path = module_path();
    if (!path) {
      say(path.error());
      return 1;
    }
    // Held until the module's event loop handles them: ending in between would leave the
    // launched service to its own end without the shell's orderly stop.
    hold_termination_signals();
    host_->backend_starting();
    if (exit_status_) {
      // Ended while launching (another shell serves the data): no toolkit at all.
      return end_without_loop(*exit_status_);
    }
    auto module = load(*path);
    if (!module) {
      say(module.error());
      return end_without_loop(1);
    }
    adopt(*std::move(module));
  }
  return loaded().run();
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
