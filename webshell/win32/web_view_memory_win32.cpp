// The in-memory page. It answers as an engine would that loads instantly and never fails:
// creation succeeds at once, a navigation commits at once, a followed link is weighed by the
// web policy first.

#include "web_view_memory_win32.h"

#include "webshell/assets.h"

namespace webshell::win32 {

namespace {

// Built-in pages are addressed under kBuiltInOrigin followed by their value; any other kind is
// used as given.
std::string address_of(const WindowUrl& url) {
  if (url.kind == WindowUrl::Kind::kBuiltIn) {
    return std::string(kBuiltInOrigin) + url.value;
  }
  return url.value;
}

}  // namespace

// home_url_ is fixed here and later goes with every followed link to the web policy.
MemoryWebView::MemoryWebView(HWND parent,
                             const WindowOptions& options,
                             WebViewHost& host,
                             bool devtools)
    : parent_(parent),
      label_(options.label),
      home_url_(address_of(options.url)),
      host_(host),
      devtools_allowed_(devtools) {
  // The first navigation is recorded and reported to the host during construction, before
  // create_view links the view to its engine or reports it as created.
  navigate(options.url);
}

// Removes the view's own entry so that the engine's view() cannot return it after destruction; a
// view not made by create_view has no engine.
MemoryWebView::~MemoryWebView() {
  if (engine_ != nullptr) {
    engine_->views_.erase(label_);
  }
}

// Each call is recorded, even a repeat of the current address.
void MemoryWebView::navigate(const WindowUrl& url) {
  url_ = address_of(url);
  navigations_.push_back(url_);
  host_.web_view_url_changed(url_);
}

void MemoryWebView::focus() {
  // The page has no window of its own: the keyboard stays with the window that holds it.
  ++focus_requests_;
}

Result<> MemoryWebView::toggle_devtools() {
  if (!devtools_allowed_) {
    return fail("The developer tools are not part of this build.");
  }
  devtools_open_ = !devtools_open_;
  return {};
}

// Any answer the host gives synchronously inside web_view_invoke fills the shared slot before it
// is returned. A later answer goes into the slot, kept alive by the callback, and this call
// returns an empty optional.
std::optional<Result<nlohmann::json>> MemoryWebView::call(std::string command,
                                                          nlohmann::json arguments,
                                                          std::string origin,
                                                          std::vector<std::string> ancestors) {
  Invocation invocation{
      .command = std::move(command),
      .arguments = std::move(arguments),
      .window_label = label_,
      .origin = std::move(origin),
      .ancestor_origins = std::move(ancestors),
  };
  auto answer = std::make_shared<std::optional<Result<nlohmann::json>>>();
  host_.web_view_invoke(invocation,
                        [answer](Result<nlohmann::json> result) { *answer = std::move(result); });
  return *answer;
}

// A refusal by the policy leaves the current address and the navigation record untouched.
bool MemoryWebView::follow(const std::string& url) {
  if (!host_.web_view_navigation({.kind = NavigationRequest::Kind::kFollow,
                                  .window_label = label_,
                                  .url = url,
                                  .home_url = home_url_})) {
    return false;
  }
  url_ = url;
  navigations_.push_back(url_);
  host_.web_view_url_changed(url_);
  return true;
}

// Builds the message a key-down would carry: WM_SYSKEYDOWN when Alt is held, and lParam 1 as the
// repeat count.
bool MemoryWebView::press_key(UINT virtual_key, bool alt) {
  MSG message{};
  message.hwnd = parent_;
  message.message = alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
  message.wParam = virtual_key;
  message.lParam = 1;
  return host_.web_view_key(message);
}

// Only the first start succeeds. create_view also counts as starting, so start fails after any
// view exists.
Result<> MemoryWebEngine::start(const WebsiteData& data) {
  if (started_) {
    return fail("The web engine has already been started.");
  }
  started_ = true;
  data_ = data;
  return {};
}

// The view is registered under its window label, and creation is reported to the host at once with
// a default argument.
std::unique_ptr<WebView> MemoryWebEngine::create_view(HWND parent,
                                                      const WindowOptions& options,
                                                      WebViewHost& host) {
  started_ = true;
  auto view = std::make_unique<MemoryWebView>(parent, options, host, devtools_);
  view->engine_ = this;
  views_[options.label] = view.get();
  host.web_view_created({});
  return view;
}

MemoryWebView* MemoryWebEngine::view(const std::string& label) const {
  auto found = views_.find(label);
  return found == views_.end() ? nullptr : found->second;
}

}  // namespace webshell::win32
