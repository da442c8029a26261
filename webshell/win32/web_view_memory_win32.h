#pragma once

// The in-memory page: a WebView with no engine behind it. It records what the shell asked of
// it and lets a test act as the page would (call the shell, follow a link, lose its process),
// through the same WebViewHost a real engine reports to. The window around it is real Win32.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web_view_win32.h"

namespace webshell::win32 {

class MemoryWebEngine;

class MemoryWebView final : public WebView {
 public:
  MemoryWebView(HWND parent, const WindowOptions& options, WebViewHost& host, bool devtools);
  ~MemoryWebView() override;

  void set_bounds(const RECT& bounds) override { bounds_ = bounds; }
  RECT bounds() const override { return bounds_; }
  void set_visible(bool visible) override { visible_ = visible; }
  void parent_moved() override {}
  void navigate(const WindowUrl& url) override;
  std::string url() const override { return url_; }
  void evaluate_script(std::string_view script) override { scripts_.emplace_back(script); }
  void set_zoom(double factor) override { zoom_ = factor; }
  double zoom() const override { return zoom_; }
  void focus() override;
  Result<> toggle_devtools() override;
  void end_page_process() override { host_.web_view_process_ended("the page process ended"); }

  // --- What a test reads. ---
  HWND parent() const { return parent_; }
  const std::string& label() const { return label_; }
  bool visible() const { return visible_; }
  bool devtools_open() const { return devtools_open_; }
  int focus_requests() const { return focus_requests_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  // Every address the shell loaded, in order.
  const std::vector<std::string>& navigations() const { return navigations_; }

  // --- What a test does as the page. ---
  // Calls the shell from the top frame (or, with ancestors, from a subframe) of this origin;
  // the answer if it came at once.
  std::optional<Result<nlohmann::json>> call(std::string command,
                                             nlohmann::json arguments,
                                             std::string origin,
                                             std::vector<std::string> ancestors = {});
  // Follows a link; the address is shown when the web policy allows it.
  bool follow(const std::string& url);
  void end_process(const std::string& reason) { host_.web_view_process_ended(reason); }
  // A key press that reached the focused page first; whether the shell took it.
  bool press_key(UINT virtual_key, bool alt = false);

 private:
  friend class MemoryWebEngine;
  MemoryWebEngine* engine_ = nullptr;
  HWND parent_;
  std::string label_;
  std::string home_url_;
  WebViewHost& host_;
  bool devtools_allowed_;
  RECT bounds_{};
  bool visible_ = true;
  std::string url_;
  double zoom_ = 1.0;
  bool devtools_open_ = false;
  int focus_requests_ = 0;
  std::vector<std::string> scripts_;
  std::vector<std::string> navigations_;
};

// The engine of in-memory pages; it keeps track of its views so a test can find them.
class MemoryWebEngine final : public WebEngine {
 public:
  explicit MemoryWebEngine(bool devtools) : devtools_(devtools) {}
  Result<> start(const WebsiteData& data) override;
  std::unique_ptr<WebView> create_view(HWND parent,
                                       const WindowOptions& options,
                                       WebViewHost& host) override;

  // The live view of the window with this label, or nullptr.
  MemoryWebView* view(const std::string& label) const;
  bool started() const { return started_; }
  std::optional<WebsiteData> website_data() const { return data_; }

 private:
  friend class MemoryWebView;
  bool devtools_;
  bool started_ = false;
  std::optional<WebsiteData> data_;
  std::map<std::string, MemoryWebView*, std::less<>> views_;
};

}  // namespace webshell::win32
