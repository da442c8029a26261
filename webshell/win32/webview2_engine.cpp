// WebView2 behind the web view seam: the engine makes the one environment (user data where the
// shell's website data goes), and each window's view adapts a WebView2View to the window's
// WebViewHost, queuing what the window asks until the engine has made the controller.
#include <shobjidl.h>

#include <optional>

#include "text_win32.h"
#include "web_view_win32.h"
#include "webshell/assets.h"
#include "webshell/bridge.h"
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

class WebView2Engine;

class WindowView final : public WebView, public WebView2Client {
 public:
  WindowView(const Context& context, HWND parent, const WindowOptions& options, WebViewHost& host)
      : context_(context),
        parent_(parent),
        label_(options.label),
        home_(address_of(options.url)),
        requested_(home_),
        host_(host) {}

  // The environment is there (or could not start): the controller is made now.
  void attach(const Result<ComPtr<ICoreWebView2Environment>>& environment) {
    if (!environment) {
      host_.web_view_created(std::unexpected(environment.error()));
      return;
    }
    WebView2Options options{
        .label = label_,
        .url = requested_,
        .document_scripts = {std::string(webview2_relay_script()), std::string(page_api_script())},
        .zoom = zoom_,
        .devtools = context_.developer_tools,
    };
    view_ = std::make_unique<WebView2View>(environment->Get(), parent_, std::move(options), *this);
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
    requested_ = address_of(url);
    if (view_ && view_->ready()) {
      (void)view_->navigate(requested_);
    }
  }
  std::string url() const override {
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
    if (view_) {
      view_->focus();
    }
  }
  Result<> toggle_devtools() override {
    if (!view_) {
      return fail("the web view is not ready yet");
    }
    return view_->open_devtools();
  }

  // ---- WebView2Client ----
  void web_view_ready(Result<> created) override {
    if (created) {
      (void)view_->set_bounds(bounds_);
      (void)view_->set_visible(visible_);
    }
    host_.web_view_created(created);
  }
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
  bool web_view_download(const DownloadRequest& request) override {
    return host_.web_view_download(request);
  }
  void web_view_save_path(const DownloadRequest& request,
                          std::function<void(std::optional<std::wstring>)> chosen) override {
    chosen(ask_save_path(parent_, request.suggested_name));
  }
  void web_view_download_failed(const DownloadRequest& request,
                                const std::string& message) override {
    host_.web_view_download_failed(request, message);
  }
  void web_view_process_ended(const std::string& reason) override {
    host_.web_view_process_ended(reason);
  }

 private:
  const Context& context_;
  HWND parent_;
  std::string label_;
  std::string home_;
  std::string requested_;
  WebViewHost& host_;
  RECT bounds_{};
  bool visible_ = true;
  double zoom_ = 1.0;
  std::unique_ptr<WebView2View> view_;
};

class WebView2Engine final : public WebEngine {
 public:
  WebView2Engine(const Context& context, EnvironmentFactory create)
      : context_(context), create_(std::move(create)) {}

  Result<> available() override {
    if (auto version = webview2_runtime_version(); !version) {
      return std::unexpected(version.error());
    }
    return {};
  }

  Result<> start(const WebsiteData& data) override {
    if (started_) {
      return fail("the web engine has started already");
    }
    started_ = true;
    // WebView2 keeps no data in memory only: without a folder, a private one under the
    // temporary directory stands in.
    std::filesystem::path folder = data.data_directory;
    if (folder.empty()) {
      folder = std::filesystem::temp_directory_path() /
               ("webshell-website-data-" + std::to_string(GetCurrentProcessId()));
    }
    std::weak_ptr<WebView2Engine*> alive = alive_;
    create_(folder, [alive](Result<ComPtr<ICoreWebView2Environment>> environment) {
      if (auto self = alive.lock()) {
        (*self)->environment_ = std::move(environment);
        auto waiting = std::move((*self)->waiting_);
        for (auto& view : waiting) {
          if (auto still = view.lock()) {
            (*still)->attach(*(*self)->environment_);
          }
        }
      }
    });
    return {};
  }

  std::unique_ptr<WebView> create_view(HWND parent,
                                       const WindowOptions& options,
                                       WebViewHost& host) override {
    if (!started_) {
      (void)start(WebsiteData{});
    }
    auto view = std::make_unique<WindowView>(context_, parent, options, host);
    if (environment_) {
      view->attach(*environment_);
      return view;
    }
    // The engine is still starting: the view is made once it is ready.
    auto handle = std::make_shared<WindowView*>(view.get());
    waiting_.push_back(handle);
    return std::unique_ptr<WebView>(new Waiting(std::move(view), std::move(handle)));
  }

 private:
  // A view waiting for the environment; its handle goes when it does.
  class Waiting final : public WebView {
   public:
    Waiting(std::unique_ptr<WindowView> view, std::shared_ptr<WindowView*> handle)
        : view_(std::move(view)), handle_(std::move(handle)) {}
    void set_bounds(const RECT& bounds) override { view_->set_bounds(bounds); }
    RECT bounds() const override { return view_->bounds(); }
    void set_visible(bool visible) override { view_->set_visible(visible); }
    void parent_moved() override { view_->parent_moved(); }
    void navigate(const WindowUrl& url) override { view_->navigate(url); }
    std::string url() const override { return view_->url(); }
    void evaluate_script(std::string_view script) override { view_->evaluate_script(script); }
    void set_zoom(double factor) override { view_->set_zoom(factor); }
    double zoom() const override { return view_->zoom(); }
    void focus() override { view_->focus(); }
    Result<> toggle_devtools() override { return view_->toggle_devtools(); }

   private:
    std::unique_ptr<WindowView> view_;
    std::shared_ptr<WindowView*> handle_;
  };

  const Context& context_;
  EnvironmentFactory create_;
  bool started_ = false;
  std::optional<Result<ComPtr<ICoreWebView2Environment>>> environment_;
  std::vector<std::weak_ptr<WindowView*>> waiting_;
  std::shared_ptr<WebView2Engine*> alive_ = std::make_shared<WebView2Engine*>(this);
};

}  // namespace

std::unique_ptr<WebEngine> make_webview2_engine(const Context& context, EnvironmentFactory create) {
  return std::make_unique<WebView2Engine>(context, std::move(create));
}

std::unique_ptr<WebEngine> make_web_engine(const Context& context) {
  return make_webview2_engine(context, create_webview2_environment);
}

}  // namespace webshell::win32
