// WebView2 behind the web view seam: the engine makes the one environment (its user data in the
// local profile), and each window's view adapts a WebView2View to the window's WebViewHost,
// keeping what the window asks until the engine has made the controller and applying the latest
// of it then. When the browser process ends, the engine makes a new environment and every
// window's view again, at its last address and zoom.
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "text_win32.h"
#include "web_view_win32.h"
#include "webshell/assets.h"
#include "webshell/bridge.h"
#include "webshell/paths.h"
#include "webview2_engine.h"
#include "webview2_environment.h"
#include "webview2_view.h"

namespace webshell::win32 {

namespace {

std::string address_of(const WindowUrl& url) {
  return url.kind == WindowUrl::Kind::kBuiltIn ? std::string(kBuiltInOrigin) + url.value
                                               : url.value;
}

// The save dialog, which itself asks before an existing file is replaced. Nothing when the
// user cancelled or the dialog could not be shown.
std::optional<std::wstring> ask_save_path(HWND parent, const std::string& suggested_name) {
  ComPtr<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileSaveDialog,
                              reinterpret_cast<void**>(dialog.GetAddressOf())))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_NOREADONLYRETURN);
  dialog->SetFileName(to_wide(suggested_name).c_str());
  ComPtr<IShellItem> item;
  CoTaskString path;
  if (FAILED(dialog->Show(parent)) || FAILED(dialog->GetResult(&item)) ||
      FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, path.put()))) {
    return std::nullopt;
  }
  return std::wstring(path.get());
}

// The engine's own folder for the runtime's data, in the local (not roaming) profile: caches
// of tens to hundreds of megabytes must not follow the user to other machines. Website data
// the shell placed anywhere else (a test run's folder) stays where it was put.
std::filesystem::path website_data_folder(const WebsiteData& data, const std::string& identifier) {
  auto roaming = paths::user_data_directory();
  auto lower = [](std::wstring text) {
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
  };
  bool roams = data.data_directory.empty() ||
               (roaming && lower(data.data_directory.lexically_normal().wstring())
                               .starts_with(lower(roaming->lexically_normal().wstring())));
  if (!roams) {
    return data.data_directory;
  }
  CoTaskString local;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, local.put()))) {
    return data.data_directory.empty() ? std::filesystem::temp_directory_path() / identifier
                                       : data.data_directory;
  }
  return std::filesystem::path(local.get()) / to_wide(identifier) / L"WebView2";
}

class WebView2Engine;

class WindowView final : public WebView, public WebView2Client {
 public:
  WindowView(const Context& context,
             WebView2Engine& engine,
             HWND parent,
             const WindowOptions& options,
             WebViewHost& host)
      : context_(context),
        engine_(engine),
        parent_(parent),
        label_(options.label),
        home_(address_of(options.url)),
        requested_(home_),
        host_(host) {}

  std::weak_ptr<WindowView*> handle() const { return handle_; }

  // The environment is there (or could not start): the controller is made now, at the address
  // and zoom asked for last.
  void attach(const Result<ComPtr<ICoreWebView2Environment>>& environment,
              bool forget_page_storage) {
    if (!environment) {
      host_.web_view_created(std::unexpected(environment.error()));
      return;
    }
    attached_url_ = requested_;
    attached_zoom_ = zoom_;
    WebView2Options options{
        .label = label_,
        // A new view shows the blank page already; asking for it would only meet the
        // navigation rules, which admit no such address.
        .url = requested_ == "about:blank" ? std::string() : requested_,
        .document_scripts = {std::string(webview2_relay_script()), std::string(page_api_script())},
        .zoom = zoom_,
        .devtools = context_.developer_tools,
        .forget_page_storage = forget_page_storage,
    };
    view_ = std::make_unique<WebView2View>(environment->Get(), parent_, std::move(options), *this);
  }

  // The browser process ended: the closed view goes, keeping where it was.
  void detach() {
    if (view_ && !view_->last_address().empty()) {
      requested_ = view_->last_address();
    }
    view_.reset();
  }

  // ---- WebView ----
  void set_bounds(const RECT& bounds) override {
    bounds_ = bounds;
    if (view_) {
      (void)view_->set_bounds(bounds);
    }
  }
  RECT bounds() const override { return bounds_; }
  void set_visible(bool visible) override {
    visible_ = visible;
    if (view_ && view_->ready()) {
      (void)view_->set_visible(visible);
    }
  }
  void parent_moved() override {
    if (view_) {
      view_->parent_moved();
    }
  }
  void navigate(const WindowUrl& url) override {
    ended_address_.clear();
    requested_ = address_of(url);
    if (view_ && view_->ready()) {
      (void)view_->navigate(requested_);
    }
  }
  std::string url() const override {
    if (!ended_address_.empty()) {
      return ended_address_;
    }
    if (view_ && view_->ready()) {
      if (auto shown = view_->url(); shown && !shown->empty()) {
        return *shown;
      }
    }
    return requested_;
  }
  void evaluate_script(std::string_view script) override {
    if (view_ && view_->ready()) {
      (void)view_->evaluate_script(script);
    } else {
      scripts_.emplace_back(script);
    }
  }
  void edit(std::string_view command) override {
    if (view_ && view_->ready()) {
      (void)view_->edit(command);
    }
  }
  void set_zoom(double factor) override {
    zoom_ = factor;
    if (view_ && view_->ready()) {
      (void)view_->set_zoom(factor);
    }
  }
  double zoom() const override { return zoom_; }
  void focus() override {
    if (view_ && view_->ready()) {
      view_->focus();
    } else {
      focus_pending_ = true;
    }
  }
  Result<> toggle_devtools() override {
    if (!view_ || !view_->ready()) {
      return fail("the web view is not ready yet");
    }
    return view_->open_devtools();
  }
  void end_page_process() override;

  // ---- WebView2Client ----
  void web_view_ready(Result<> created) override {
    if (created) {
      // What the window asked for while the controller was being made, as it stands now.
      (void)view_->set_bounds(bounds_);
      (void)view_->set_visible(visible_);
      if (zoom_ != attached_zoom_) {
        (void)view_->set_zoom(zoom_);
      }
      if (requested_ != attached_url_) {
        (void)view_->navigate(requested_);
      }
      for (const auto& script : std::exchange(scripts_, {})) {
        (void)view_->evaluate_script(script);
      }
      if (std::exchange(focus_pending_, false)) {
        view_->focus();
      }
      host_.web_view_created(created);
      return;
    }
    host_.web_view_created(fail(created.error().message + "; data folder: " + data_folder()));
  }
  void web_view_browser_ended() override;
  void web_view_call(std::string_view source,
                     bool top_frame,
                     std::string_view call,
                     Answer answer) override {
    auto parsed = parse_page_call(call);
    if (!parsed) {
      answer(std::unexpected(parsed.error()));
      return;
    }
    Invocation invocation{
        .command = std::move(parsed->command),
        .arguments = std::move(parsed->arguments),
        .window_label = label_,
        .origin = origin_of(source),
    };
    // WebView2 does not list the frames around a child frame: the page the window shows
    // stands in for them, as where WebKit cannot tell.
    if (!top_frame) {
      invocation.ancestor_origins = {origin_of(url())};
    }
    host_.web_view_invoke(invocation, std::move(answer));
  }
  Result<AssetResponse> web_view_built_in(std::string_view path, std::string_view query) override {
    return serve_built_in(context_.pages, context_.content_security_policy, path, query);
  }
  bool web_view_navigation(NavigationRequest::Kind kind,
                           std::string_view url,
                           bool user_gesture) override {
    // A built-in page's action link asks the shell to act; the engine never loads it.
    if (std::string_view(url).starts_with(kBuiltInOrigin)) {
      std::string_view rest = url.substr(kBuiltInOrigin.size());
      if (auto action = built_in_action(rest.substr(0, rest.find_first_of("?#")))) {
        host_.web_view_action_requested(*action);
        return false;
      }
    }
    return host_.web_view_navigation(NavigationRequest{.kind = kind,
                                                       .window_label = label_,
                                                       .url = std::string(url),
                                                       .home_url = home_,
                                                       .user_gesture = user_gesture});
  }
  bool web_view_permission(PermissionKind kind, std::string_view origin_url) override {
    return host_.web_view_permission(
        PermissionRequest{.window_label = label_, .origin = origin_of(origin_url), .kind = kind});
  }
  void web_view_prompt(std::string_view source,
                       std::string message,
                       std::string given,
                       std::function<void(std::optional<std::string>)> answer) override {
    host_.web_view_prompt(PromptRequest{.window_label = label_, .origin = origin_of(source)},
                          message, given, std::move(answer));
  }
  bool web_view_download(const DownloadRequest& request) override {
    return host_.web_view_download(request);
  }
  // The dialog is modal: it runs from the loop, after DownloadStarting has returned (the
  // download waits on its deferral meanwhile).
  void web_view_save_path(const DownloadRequest& request,
                          std::function<void(std::optional<std::wstring>)> chosen) override {
    host_.web_view_modal(
        [parent = parent_, name = request.suggested_name, chosen = std::move(chosen)] {
          // The window may have gone while this waited; the download is then cancelled.
          chosen(IsWindow(parent) ? ask_save_path(parent, name) : std::nullopt);
        });
  }
  void web_view_download_failed(const DownloadRequest& request,
                                const std::string& message) override {
    host_.web_view_download_failed(request, message);
  }
  void web_view_process_ended(const std::string& reason) override {
    host_.web_view_process_ended(reason);
  }
  bool web_view_key(const MSG& message) override { return host_.web_view_key(message); }
  void web_view_page_committed() override { host_.web_view_page_committed(); }
  void web_view_unresponsive() override { host_.web_view_responsive(false); }
  void web_view_responsive() override { host_.web_view_responsive(true); }

 private:
  std::string data_folder() const;

  const Context& context_;
  WebView2Engine& engine_;
  HWND parent_;
  std::string label_;
  std::string home_;
  std::string requested_;
  std::string attached_url_;
  double attached_zoom_ = 1.0;
  WebViewHost& host_;
  RECT bounds_{};
  bool visible_ = true;
  double zoom_ = 1.0;
  bool focus_pending_ = false;
  std::vector<std::string> scripts_;
  // The address of a page ended for not answering, while its new view shows nothing yet.
  std::string ended_address_;
  std::unique_ptr<WebView2View> view_;
  // The engine's way to this view, which goes when it does.
  std::shared_ptr<WindowView*> handle_ = std::make_shared<WindowView*>(this);
};

class WebView2Engine final : public WebEngine {
 public:
  WebView2Engine(const Context& context, EnvironmentFactory create)
      : context_(context), create_(std::move(create)) {}

  Result<> available() override { return webview2_runtime_usable(); }

  Result<> start(const WebsiteData& data) override {
    if (started_) {
      return fail("the web engine has started already");
    }
    started_ = true;
    folder_ = website_data_folder(data, context_.identity.identifier);
    forget_page_storage_ = data.forget_page_storage;
    make_environment();
    return {};
  }

  std::unique_ptr<WebView> create_view(HWND parent,
                                       const WindowOptions& options,
                                       WebViewHost& host) override {
    if (!started_) {
      (void)start(WebsiteData{});
    }
    auto view = std::make_unique<WindowView>(context_, *this, parent, options, host);
    std::erase_if(views_, [](const auto& handle) { return handle.expired(); });
    views_.push_back(view->handle());
    if (environment_) {
      view->attach(*environment_, std::exchange(forget_page_storage_, false));
    }
    // Otherwise the engine is still starting: the view is attached once it is ready.
    return view;
  }

  void cancel_downloads() override { cancel_unfinished_downloads(); }

  void stop() override {
    // Before COM goes: the environment's last reference is the runtime's to release.
    alive_.reset();
    environment_.reset();
  }

  const std::filesystem::path& folder() const { return folder_; }
  const std::optional<Result<ComPtr<ICoreWebView2Environment>>>& environment() const {
    return environment_;
  }

  // A view heard that the browser process ended; every view of the environment did.
  void browser_ended() {
    if (restarting_) {
      return;
    }
    restarting_ = true;
    std::weak_ptr<WebView2Engine*> alive = alive_;
    later([alive] {
      if (auto self = alive.lock()) {
        (*self)->restart();
      }
    });
  }

 private:
  void make_environment() {
    std::weak_ptr<WebView2Engine*> alive = alive_;
    create_(folder_, [alive](Result<ComPtr<ICoreWebView2Environment>> environment) {
      if (auto self = alive.lock()) {
        (*self)->environment_ = std::move(environment);
        (*self)->restarting_ = false;
        for (auto& handle : (*self)->views_) {
          if (auto view = handle.lock()) {
            (*view)->attach(*(*self)->environment_,
                            std::exchange((*self)->forget_page_storage_, false));
          }
        }
      }
    });
  }

  // A new environment, and every open window's view made again from it.
  void restart() {
    std::fprintf(stderr, "the web engine's browser process ended; starting it again\n");
    std::fflush(stderr);
    environment_.reset();
    for (auto& handle : views_) {
      if (auto view = handle.lock()) {
        (*view)->detach();
      }
    }
    make_environment();
  }

  const Context& context_;
  EnvironmentFactory create_;
  bool started_ = false;
  bool restarting_ = false;
  bool forget_page_storage_ = false;  // until the first view of the run has done it
  std::filesystem::path folder_;
  std::optional<Result<ComPtr<ICoreWebView2Environment>>> environment_;
  std::vector<std::weak_ptr<WindowView*>> views_;
  std::shared_ptr<WebView2Engine*> alive_ = std::make_shared<WebView2Engine*>(this);
};

void WindowView::web_view_browser_ended() {
  engine_.browser_ended();
}

// WebView2 has no call that ends a page's process. The view is closed, which lets its process
// go unless another view still uses it, and made again from the same environment, showing
// nothing: what the window shows next is the shell's to say, as after a crash.
void WindowView::end_page_process() {
  const auto& environment = engine_.environment();
  if (!view_ || !view_->ready() || !environment || !*environment) {
    return;
  }
  std::string address = url();
  view_.reset();
  requested_ = "about:blank";
  attach(*environment, false);
  ended_address_ = address;
  host_.web_view_process_ended("the page process was ended");
}

std::string WindowView::data_folder() const {
  return to_utf8(engine_.folder().wstring());
}

}  // namespace

std::unique_ptr<WebEngine> make_webview2_engine(const Context& context, EnvironmentFactory create) {
  return std::make_unique<WebView2Engine>(context, std::move(create));
}

std::unique_ptr<WebEngine> make_web_engine(const Context& context) {
  return make_webview2_engine(context, create_webview2_environment);
}

}  // namespace webshell::win32
