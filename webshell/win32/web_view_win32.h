#pragma once

// The web view inside each Win32 window, as the backend sees it. WebView2 fills it (one
// ICoreWebView2Controller per window); the in-memory page (web_view_memory_win32.h) fills it
// where no engine runs, so every window, menu and dialog path around it is real Win32.
//
// One engine per backend; one view per window, created for the window's HWND and living
// exactly as long as the window's record. Everything happens on the thread that runs the
// message loop. Nothing here blocks on the page: what the engine does later (WebView2 creates
// its controller asynchronously) the view queues and the host hears of it through
// WebViewHost.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/context.h"
#include "webshell/error.h"
#include "webshell/plugin.h"
#include "webshell/web_policy.h"
#include "webshell/window.h"

namespace webshell::win32 {

// What a view reports to the window that holds it. The window's label and every origin come
// from the engine (the frame that sent a message, the document that asked), never from what
// a page wrote.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  // The engine has made the view (true) or could not (false, with a sentence for the
  // operator, such as a missing runtime). Calls made on the view before this were queued.
  virtual void web_view_created(Result<> outcome) = 0;

  // A frame called the shell; reply is called exactly once, possibly later.
  virtual void web_view_invoke(const Invocation& call, InvokeReply reply) = 0;

  // Decisions the web policy takes; false refuses. kNewWindow never creates a window: the
  // view loads an allowed request itself, as on the other platforms.
  virtual bool web_view_navigation(const NavigationRequest& request) = 0;
  virtual bool web_view_download(const DownloadRequest& request) = 0;
  virtual void web_view_download_failed(const DownloadRequest& request,
                                        const std::string& message) = 0;
  virtual bool web_view_permission(const PermissionRequest& request) = 0;
  // A frame's prompt(), with the window's label left for the host to fill and the asking
  // frame's origin from the engine: the text the page reads, or nothing for null. done is
  // called exactly once, possibly later; a question shown to the operator runs from the loop.
  virtual void web_view_prompt(const PromptRequest& /*request*/,
                               const std::string& /*message*/,
                               const std::string& /*given*/,
                               std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  }
  // The origins whose pages may show notifications.
  virtual std::vector<std::string> web_view_notification_origins() = 0;

  // The view's page process ended (crash, killed, out of memory); reason is a lower-case
  // phrase. The view keeps its last frame until navigated.
  virtual void web_view_process_ended(const std::string& reason) = 0;
  // A new document committed in the view (a load, reload or navigation; never a change within
  // the document): what the page before it made is gone with it.
  virtual void web_view_page_committed() {}
  // The page's process stopped answering (told again while it stays so), or answers again.
  virtual void web_view_responsive(bool /*answering*/) {}
  // A built-in page followed a link to a built-in action address; the navigation did not
  // happen. action is the address's path after the action prefix.
  virtual void web_view_action_requested(const std::string& action) = 0;
  // The view committed to another address (its own navigations included).
  virtual void web_view_url_changed(const std::string& url) = 0;
  // The page's document title changed. The window's title stays as the shell set it; this is
  // for whoever wants to show it.
  virtual void web_view_title_changed(const std::string& title) = 0;
  // Files dragged over the view from outside it.
  virtual void web_view_drag(const DragEvent& event) = 0;

  // Runs work from the loop once the engine's event that asked for it has returned, inside the
  // backend's bracket for the system's modal loops (work may show a dialog): nothing modal runs
  // inside an engine's handler. Without a loop of its own, the host runs it at once.
  virtual void web_view_modal(std::function<void()> work) { work(); }

  // A key event the focused view received, before the page sees it, as the message the window
  // would have had (hwnd the window's, message WM_KEYDOWN or WM_SYSKEYDOWN, or WM_KEYUP or
  // WM_SYSKEYUP for a release). true: the shell used it (a menu accelerator, a menu key) and
  // the page must not see it. A focused WebView2 takes the
  // keyboard away from the window's message loop, so without this no accelerator works.
  virtual bool web_view_key(const MSG& message) = 0;
};

// The view inside one window.
class WebView {
 public:
  virtual ~WebView() = default;

  // Where the view sits, in the parent's client coordinates and physical pixels; the window
  // calls it on every size change, below its menu bar.
  virtual void set_bounds(const RECT& bounds) = 0;
  virtual RECT bounds() const = 0;
  // Shown while its window is neither hidden nor minimised (WebView2 then throttles).
  virtual void set_visible(bool visible) = 0;
  // The parent moved: popups the engine draws (selects, IME) follow it.
  virtual void parent_moved() = 0;

  // Loads the address; a built-in page comes from the shell's own origin. Works after the
  // page process ended: the engine starts a new one.
  virtual void navigate(const WindowUrl& url) = 0;
  // The address the view shows now, after the page's own navigations; the requested one until
  // the first commit.
  virtual std::string url() const = 0;
  // Hands a script to the page; its result is not awaited.
  virtual void evaluate_script(std::string_view script) = 0;
  // An editing command of the Edit menu ("undo", "redo", "cut", "copy", "paste", "selectAll"),
  // run where the page's focus is, as its keys would run it. Without an engine path of its own,
  // the document runs it.
  virtual void edit(std::string_view command) {
    evaluate_script("document.execCommand('" + std::string(command) + "')");
  }
  // Page zoom, layout included; 1.0 is 100 %. The engine's own Ctrl+wheel zoom stays off.
  virtual void set_zoom(double factor) = 0;
  virtual double zoom() const = 0;
  // Gives the view the keyboard focus.
  virtual void focus() = 0;
  // Opens the developer tools, or closes them when open. Fails when the application was built
  // without them.
  virtual Result<> toggle_devtools() = 0;
  // Ends the page that stopped answering, as its process ending would; the host then hears
  // web_view_process_ended.
  virtual void end_page_process() = 0;
};

// The web engine shared by every view of a backend.
class WebEngine {
 public:
  virtual ~WebEngine() = default;

  // Creates the engine's environment with its website data where data says (a separate step,
  // so it can run while a service starts). Fails once an environment exists; the first view
  // creates an in-memory one when this has not run.
  virtual Result<> start(const WebsiteData& data) = 0;

  // Whether the engine's runtime is installed: asked before anything starts.
  virtual Result<> available() { return {}; }

  // The loop has ended and its windows are gone: what the engine holds is released now, while
  // COM is still initialised on this thread.
  virtual void stop() {}
  // The loop has ended and its windows are about to go: downloads under way are cancelled and
  // their temporary files removed, so nothing partial stays.
  virtual void cancel_downloads() {}

  // A view for the window parent (which it fills below the menu bar, as set_bounds says),
  // showing options.url, reporting to host. host outlives the view. The view exists at once;
  // the engine may finish making it later (WebViewHost::web_view_created).
  virtual std::unique_ptr<WebView> create_view(HWND parent,
                                               const WindowOptions& options,
                                               WebViewHost& host) = 0;
};

// The engine a build uses: the in-memory page until WebView2 is linked in; the build picks
// the one source file that defines it.
std::unique_ptr<WebEngine> make_web_engine(const Context& context);

}  // namespace webshell::win32
