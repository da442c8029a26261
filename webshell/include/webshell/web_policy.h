#pragma once

// What a page may ask of the engine beyond showing itself: going elsewhere, opening windows,
// downloading, permissions, dropped files. The layer asks the application's policy each time;
// without one it answers with the safe default of each method.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/geometry.h"

namespace webshell {

class App;

struct NavigationRequest {
  enum class Kind {
    kFollow,     // a link or form in any frame of the window, before anything is fetched
    kLoad,       // the window's own page is about to show what an address answered
    kNewWindow,  // target=_blank, window.open
    kShown,      // the window shows this page already; a refusal puts the last allowed one back
  };
  Kind kind = Kind::kFollow;
  std::string window_label;
  std::string url;       // where the page wants to go
  std::string home_url;  // the address the window was created on
  // Whether a click or key press in the frame that asks started it; for kLoad, whether one
  // started the navigation that led there.
  bool user_gesture = false;
};

struct DownloadRequest {
  std::string window_label;
  std::string url;
  std::string suggested_name;  // a bare file name, never a path
};

enum class PermissionKind {
  kNotifications,
  kGeolocation,
  kCamera,
  kMicrophone,
  kClipboardRead,
  kPointerLock,
  kDeviceInfo,
  kWebsiteData,
  kMediaKeySystem,
  kOther,
};

// The kind a permission's name stands for, as pages name them (navigator.permissions.query);
// kOther for a name the layer does not know, which no policy grants.
PermissionKind permission_kind_named(std::string_view name);

struct PermissionRequest {
  std::string window_label;
  // The asking frame's, as the engine serialises it; asked once for each frame that asked
  // for this kind of permission lately, and granted only if every one is.
  std::string origin;
  PermissionKind kind = PermissionKind::kOther;
};

// A frame of a window's page asks the operator for a line of text (prompt()).
struct PromptRequest {
  std::string window_label;
  std::string origin;  // the asking frame's own, as the engine serialises it; "null" if opaque
};

// A file drag over a window, in the view's logical pixels.
struct DragEvent {
  enum class Kind { kEnter, kOver, kLeave, kDrop };
  Kind kind = Kind::kOver;
  std::vector<std::filesystem::path> paths;  // absolute; kEnter and kDrop only
  LogicalPosition position;                  // not for kLeave
};

class WebPolicy {
 public:
  virtual ~WebPolicy() = default;
  // Whether the request goes ahead; a new window that is allowed opens its address in the
  // requesting window. Side effects of a refusal (another program, a line on standard error)
  // are the policy's. Default: only addresses of the window's own origin, no new windows.
  virtual bool allow_navigation(App& app, const NavigationRequest& request);
  // Whether a download may ask the user where to save it. Default: no download.
  virtual bool allow_download(App&, const DownloadRequest&) { return false; }
  // A download that was allowed did not complete (not when the user cancelled it).
  virtual void download_failed(App&, const DownloadRequest&, const std::string& /*message*/) {}
  // Default: every permission denied.
  virtual bool allow_permission(App&, const PermissionRequest&) { return false; }
  // Whether a frame's prompt() is shown to the operator as the application's own question.
  // Default: never; the page reads null, as if the operator had cancelled.
  virtual bool allow_prompt(App&, const PromptRequest&) { return false; }
  // Origins whose notifications pages see as granted from their first script on. Asked whenever
  // the engine starts a page process, which keeps the answer for its life (a process prepared
  // ahead of its window too).
  virtual std::vector<std::string> notification_origins(App&) { return {}; }
  // Every origin a window's own page may be loaded from. A load of the top page from any other
  // origin is stopped in the page process before anything is sent, and then asked about as
  // kLoad for what a refusal does (the browser, a line). Asked whenever the engine starts a
  // page process and when the application calls App::web_policy_changed(). Nothing (the
  // default): loads are judged only when their answer arrives.
  virtual std::optional<std::vector<std::string>> shown_origins(App&) { return std::nullopt; }
};

// Where the engine keeps cookies, storage and cache. An empty data directory keeps everything
// in memory for the run.
struct WebsiteData {
  std::filesystem::path data_directory;
  std::filesystem::path cache_directory;
  // Local storage, IndexedDB and the like of earlier runs are removed before the first page
  // loads: for origins that change from run to run (a new port each time) nothing could read
  // them again. Cookies and the cache are kept.
  bool forget_page_storage = false;
};

}  // namespace webshell
