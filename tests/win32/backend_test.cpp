// The Win32 backend in-process, on real windows (a display is needed: Wine's X11 driver on a
// private Xvfb). The page in each window is the in-memory one; every window, menu, accelerator
// and loop path is the real Win32 one.

#include <windows.h>

#include <shellapi.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_win32.h"
#include "menu_keys_win32.h"
#include "policy_cases.h"
#include "text_win32.h"
#include "web_view_memory_win32.h"
#include "webshell/app.h"
#include "webshell/process.h"
#include "webshell/window_state.h"

namespace webshell::win32 {
namespace {

using namespace std::chrono_literals;

// Records what the backend reports and runs the test's steps once the loop is up.
class Host final : public BackendHost {
 public:
  // Set by Fixture::run; backend_ready calls it once the loop is up, so each test's steps run
  // inside the real loop.
  std::function<void()> on_ready;
  // One line per reported event, in arrival order; resizes and moves are not recorded, so the
  // lists the tests compare hold only creation, close, destruction, tray and exit events.
  std::vector<std::string> events;
  // Ids of application-menu items as the backend reports them, in activation order, including
  // those reached through accelerators.
  std::vector<std::string> menu;
  // Keys of page-menu items chosen, in order; the page-menu test expects exactly {3}.
  std::vector<std::uint64_t> page_items;

  void backend_starting() override {}
  // Only calls the steps when a run has set them, so a backend that reports ready outside
  // Fixture::run does nothing here.
  void backend_ready() override {
    if (on_ready) {
      on_ready();
    }
  }
  void backend_window_created(const std::string& label) override {
    events.push_back("created " + label);
  }
  void backend_window_event(const std::string& label, const WindowEvent& event) override {
    // Indexed by the kind's integer value, so this order has to follow the declaration order of
    // WindowEvent::Kind.
    static const char* names[] = {"resized",   "scale",         "moved", "close-requested",
                                  "destroyed", "process-ended", "action"};
    auto kind = static_cast<int>(event.kind);
    // Resized and moved are dropped; every other kind is recorded as "<name> <label>", e.g.
    // "close-requested a".
    if (event.kind != WindowEvent::Kind::kResized && event.kind != WindowEvent::Kind::kMoved) {
      events.push_back(std::string(names[kind]) + " " + label);
    }
  }
  void backend_menu_activated(const std::string& id) override { menu.push_back(id); }
  void backend_page_menu_activated(std::uint64_t key) override { page_items.push_back(key); }
  void backend_tray_event(std::uint64_t key, const TrayEvent& event) override {
    // Indexed by TrayEvent's kind the same way; an event becomes e.g. "tray 42 double-click left
    // at 30,40".
    static const char* kinds[] = {"click", "double-click", "enter", "leave"};
    events.push_back(fmt::format("tray {} {} {} at {},{}", key, kinds[static_cast<int>(event.kind)],
                                 event.button, event.position.x, event.position.y));
  }
  void backend_exit() override { events.push_back("exit"); }
  void backend_invoke(const Invocation& call, InvokeReply reply) override {
    // Answers each page call with what the backend filled in, so a test can check the window label
    // and origin it attached.
    reply(nlohmann::json{{"label", call.window_label}, {"origin", call.origin}});
  }
  void backend_theme_changed(Theme) override {}
  void backend_exit_requested() override { events.push_back("exit-requested"); }
  bool backend_navigation(const NavigationRequest& request) override {
    return request.url.starts_with("https://allowed.test/");
  }
  // Downloads and permissions are always refused and no notification origins are given.
  bool backend_download(const DownloadRequest&) override { return false; }
  void backend_download_failed(const DownloadRequest&, const std::string&) override {}
  bool backend_permission(const PermissionRequest&) override { return false; }
  std::vector<std::string> backend_notification_origins() override { return {}; }
  void backend_drag(const std::string&, const DragEvent&) override {}
};

// Builds a backend around an in-memory engine and attaches the recording host; each test makes its
// own, so no state is shared between tests.
struct Fixture {
  Host host;
  Context context;
  // Not owning: the backend owns the engine after construction, so this pointer is valid only
  // while backend lives.
  MemoryWebEngine* engine = nullptr;
  std::unique_ptr<Win32Backend> backend;

  Fixture() {
    // The identity is filled in before attach, which receives the context.
    context.identity = {"Korvane Test", "1.0", "test.korvane"};
    auto owned = std::make_unique<MemoryWebEngine>(false);
    // The raw pointer is taken before the unique_ptr is moved into the backend.
    engine = owned.get();
    backend = std::make_unique<Win32Backend>(std::move(owned));
    backend->attach(host, context);
  }
  // Runs the loop with the steps; the loop ends when the steps quit it or the limit passes.
  int run(std::function<void()> steps, std::chrono::milliseconds limit = 20s) {
    // The steps run after the watchdog timer is added, so a test whose steps never quit still
    // ends.
    host.on_ready = [this, steps = std::move(steps), limit] {
      // Watchdog: if the loop outlives the limit, the test fails and the loop quits with 99, which
      // a test checking its status also sees as wrong.
      backend->add_timer(limit, [this] {
        ADD_FAILURE() << "the loop was still running after the time limit";
        backend->quit(99);
      });
      steps();
    };
    // Returns the status given to quit, or 0 when the loop ends because the last window went.
    return backend->run();
  }
  // Default window: title "Test <label>", the built-in /index.html, and a 640 by 480 logical inner
  // size that the DPI test multiplies by the scale.
  WindowOptions options(std::string label) {
    WindowOptions made;
    made.label = label;
    made.title = "Test " + label;
    made.url = WindowUrl::built_in("/index.html");
    made.inner_size = {640, 480};
    return made;
  }
};

TEST(Win32Loop, TimersFireOnceInDeadlineOrderAndRemovedOnesNever) {
  Fixture f;
  std::vector<std::string> order;
  int status = f.run([&] {
    // No window here: the hold keeps the loop until the quit.
    f.backend->hold();
    // Timers are added out of deadline order; the expected order is by deadline: 0 ms, 20 ms, then
    // the one added at 20 ms for 0 ms later, then 60 ms.
    f.backend->add_timer(60ms, [&] { order.push_back("late"); });
    f.backend->add_timer(0ms, [&] { order.push_back("first"); });
    // The id is kept so the 10 ms timer can be removed before it is due; "removed" must never
    // appear.
    SourceId dropped = f.backend->add_timer(10ms, [&] { order.push_back("removed"); });
    f.backend->add_timer(20ms, [&] {
      order.push_back("middle");
      // A callback may add sources: this one still fires.
      f.backend->add_timer(0ms, [&] { order.push_back("added"); });
    });
    // Removed before the loop gets to it, so its callback never runs.
    f.backend->remove_source(dropped);
    // The quit comes at 150 ms, after the 60 ms timer; its status 7 is what run returns.
    f.backend->add_timer(150ms, [&] { f.backend->quit(7); });
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "middle", "added", "late"}));
}

TEST(Win32Loop, AWaitableRunsWhileSignalledUntilItsSourceIsRemoved) {
  Fixture f;
  // Manual-reset and unsignalled at first: once set it stays signalled, so the waitable fires on
  // every loop pass until it is removed.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int runs = 0;
  SourceId id = 0;  // outlives the steps: the callback reads it later
  int status = f.run([&] {
    f.backend->hold();
    // The callback removes its own source on the third run; 3 is then the exact count, since a
    // source that was not removed would keep firing during the 50 ms before the quit.
    id = f.backend->add_waitable(reinterpret_cast<Waitable>(event), [&] {
      // Stays signalled: it runs again on every pass until its callback removes it.
      if (++runs == 3) {
        f.backend->remove_source(id);
        f.backend->add_timer(50ms, [&] { f.backend->quit(0); });
      }
    });
    // Signalled only after 30 ms, so the waitable is first waited on while unsignalled.
    f.backend->add_timer(30ms, [&] { SetEvent(event); });
  });
  // Closed after run returns, when the backend no longer waits on it.
  CloseHandle(event);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runs, 3);
}

TEST(Win32Loop, RefusesAWaitableBeyondWhatOneWaitTakes) {
  Fixture f;
  std::vector<HANDLE> events;
  // Starts non-zero, so the check for 0 passes only if the backend returned 0 for the refused
  // handle.
  SourceId refused = 1;
  std::size_t accepted = 0;
  f.run([&] {
    // Tries kMaxWaitables + 1 handles: every one below the limit must get a non-zero id and the
    // last one must get 0.
    for (std::size_t i = 0; i <= kMaxWaitables; ++i) {
      events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      SourceId id = f.backend->add_waitable(reinterpret_cast<Waitable>(events.back()), [] {});
      if (i < kMaxWaitables) {
        accepted += id != 0 ? 1 : 0;
      } else {
        refused = id;
      }
    }
    // The loop still waits (on 63 handles) and ends normally.
    f.backend->add_timer(30ms, [&] { f.backend->quit(0); });
  });
  // Every handle is closed, including the one that was refused.
  for (HANDLE event : events) {
    CloseHandle(event);
  }
  EXPECT_EQ(accepted, kMaxWaitables);
  EXPECT_EQ(refused, 0u);
}

TEST(Win32Loop, HoldKeepsTheLoopWithoutWindowsAndItEndsWithTheLastWindow) {
  Fixture f;
  bool held_through = false;
  int status = f.run([&] {
    f.backend->hold();
    f.backend->add_timer(50ms, [&] {
      held_through = true;
      // The window exists before the release, so letting go of the hold does not end the loop
      // while a window is up.
      ASSERT_TRUE(f.backend->create_window(f.options("main")));
      f.backend->release();
      // The last window going ends the loop by itself.
      ASSERT_TRUE(f.backend->destroy("main"));
    });
  });
  EXPECT_TRUE(held_through);
  EXPECT_EQ(status, 0);
  // No "close-requested": destroy ends the window without asking the host first.
  EXPECT_EQ(f.host.events, (std::vector<std::string>{"created main", "destroyed main", "exit"}));
}

TEST(Win32Loop, SourcesLeftAtTheEndAreReleasedBeforeRunReturns) {
  Fixture f;
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  f.run([&] {
    // The timer holds a copy of the shared pointer and is due far beyond any run of this test, so
    // it is still pending when the loop ends.
    f.backend->add_timer(1h, [owned] {});
    // From here the timer's copy is the only owner; watch expires only if the backend destroys the
    // pending callback before run returns.
    owned.reset();
    f.backend->quit(0);
  });
  EXPECT_TRUE(watch.expired());
}

TEST(Win32Window, CreatesARealWindowSizedByDpiWithItsMinimumAndTitle) {
  Fixture f;
  f.run([&] {
    WindowOptions options = f.options("main");
    options.min_inner_size = LogicalSize{500, 400};
    ASSERT_TRUE(f.backend->create_window(options));
    // A label already in use is refused.
    EXPECT_FALSE(f.backend->create_window(options)) << "a label is used once";
    NativeWindow* native = f.backend->native_window("main");
    ASSERT_NE(native, nullptr);
    EXPECT_TRUE(IsWindowVisible(native->hwnd));
    EXPECT_EQ(*f.backend->title("main"), "Test main");
    // The inner size is the logical size times this scale, truncated; at scale 1.5, 640 by 480
    // becomes 960 by 720.
    double scale = *f.backend->scale_factor("main");
    PhysicalSize size = *f.backend->inner_size("main");
    EXPECT_EQ(size.width, static_cast<std::uint32_t>(640 * scale));
    EXPECT_EQ(size.height, static_cast<std::uint32_t>(480 * scale));
    // Asked smaller than its minimum, the system keeps it at the minimum.
    ASSERT_TRUE(f.backend->set_inner_size("main", {100, 100}));
    size = *f.backend->inner_size("main");
    // At least the minimum in physical pixels: 500 by 400 logical at scale 1.5 is 750 by 600.
    EXPECT_GE(size.width, static_cast<std::uint32_t>(500 * scale));
    EXPECT_GE(size.height, static_cast<std::uint32_t>(400 * scale));
    // The view fills the client area.
    EXPECT_EQ(f.backend->webview_bounds("main")->size, size);
    EXPECT_EQ(*f.backend->url("main"), "shell://localhost/index.html");
    ASSERT_TRUE(f.backend->navigate("main", WindowUrl::external("https://allowed.test/a")));
    EXPECT_EQ(*f.backend->url("main"), "https://allowed.test/a");
    // A built-in path without a leading slash is refused and the URL stays unchanged.
    EXPECT_FALSE(f.backend->navigate("main", WindowUrl::built_in("relative.html")));
    // An unknown label gives an empty answer instead of a size.
    EXPECT_FALSE(f.backend->inner_size("nope"));
    f.backend->quit(0);
  });
}

// The colour a window's background is erased with, as the system asks before painting.
COLORREF erased_colour(HWND hwnd) {
  // Draws into an 8 by 8 bitmap compatible with the screen, so the colour read back is in the
  // screen's format.
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 8, 8);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // A marker colour: if the window did not erase, GetPixel returns this marker and not the app
  // mode's colour.
  SetPixel(memory, 2, 2, RGB(1, 2, 3));
  // Sent, not posted: the window procedure has erased the bitmap before GetPixel reads it.
  SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(memory), 0);
  COLORREF colour = GetPixel(memory, 2, 2);
  // The original bitmap is selected back before the bitmap and the DC are deleted.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return colour;
}

// Sets or removes the app mode the backend reads, and tells the backend's message window.
void set_app_mode(std::optional<DWORD> light) {
  // AppsUseLightTheme under this key: 0 selects the dark mode, and removing the value returns the
  // backend to its default.
  constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  if (light) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_DWORD, &*light,
                    sizeof *light);
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
  }
  // The backend's hidden message window, this thread's window of that class.
  HWND loop = nullptr;
  // Looks through the windows of the calling thread, which is the loop's thread, for the backend's
  // message window by class name.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM found) {
        // Class names are read into 32 characters; the name compared fits.
        wchar_t name[32] = {};
        GetClassNameW(window, name, 32);
        if (std::wstring_view(name) == L"webshell.loop") {
          *reinterpret_cast<HWND*>(found) = window;
          // FALSE stops the enumeration at the first match.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&loop));
  // ASSERT in a void function only returns early; the test then fails without sending anything.
  ASSERT_NE(loop, nullptr);
  // The setting name in lParam tells the backend its colour mode may have changed, so it reads the
  // value again.
  SendMessageW(loop, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
}

TEST(Win32Window, ClipsItsChildrenAndErasesInTheAppModesColour) {
  Fixture f;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    HWND hwnd = f.backend->native_window("main")->hwnd;
    // WS_CLIPCHILDREN is expected, so the window's own painting does not cover the child view.
    EXPECT_TRUE(GetWindowLongW(hwnd, GWL_STYLE) & WS_CLIPCHILDREN);
    // With no AppsUseLightTheme value set, the erase colour is the system window colour.
    EXPECT_EQ(erased_colour(hwnd), GetSysColor(COLOR_WINDOW));
    set_app_mode(0);
    // Dark mode (value 0) erases in RGB(32, 32, 32).
    EXPECT_EQ(erased_colour(hwnd), RGB(32, 32, 32));
    set_app_mode(std::nullopt);
    // Removing the value brings the system colour back, leaving the setting as it was at the start
    // of this test.
    EXPECT_EQ(erased_colour(hwnd), GetSysColor(COLOR_WINDOW));
    f.backend->quit(0);
  });
}

// At log-off the system may end the process as soon as WM_ENDSESSION has returned: the window
// state is on disk by then, and the exit's work is not done a second time if the loop does end.
// A session end that was called off (wParam FALSE) changes nothing.
TEST(Win32Session, TheWindowStateIsWrittenBeforeTheSessionsEndReturns) {
  // Named by the process id, so runs in different processes use different folders.
  auto root = std::filesystem::temp_directory_path() /
              fmt::format("korvane-session-{}", GetCurrentProcessId());
  // Anything left from an earlier run of the same process id is removed first.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  // The file the window-state plugin is expected to write under the data root.
  auto state_file = root / ".window-state.json";
  auto read_state = [&] {
    std::ifstream in(state_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Context context;
  context.identity = {"Korvane Test", "1.0", "test.korvane"};
  // App owns the backend; this raw pointer stays usable while app lives.
  auto made = std::make_unique<Win32Backend>(std::make_unique<MemoryWebEngine>(false));
  Win32Backend* backend = made.get();
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<WindowStatePlugin>());
  // Starts FALSE, so the check for TRUE passes only if the backend answered the query.
  LRESULT query = FALSE;
  // Starts true; it must become false because a called-off session end writes nothing.
  bool written_when_called_off = true;
  std::string written_at_return;
  // Placeholder: if the position cannot be read, this text is not in the file and the check fails.
  std::string expected_x = "no position";
  int run_ends = 0;
  // Runs as the app's setup: it settles the data root before the window is created, then queues
  // the session messages.
  App app(context, std::move(made), std::move(plugins), nullptr, [&](App& app) -> Result<> {
    app.settle_data_root(root);
    WindowOptions options;
    options.label = "console";
    options.title = "Session";
    options.url = WindowUrl::built_in("/index.html");
    options.inner_size = {640, 480};
    if (auto created = app.create_window(options); !created) {
      return std::unexpected(created.error());
    }
    (void)backend->set_outer_position("console", {123, 97});
    // After 200 ms the messages go in order: the query, a called-off end, then a real end.
    backend->add_timer(200ms, [&] {
      if (auto at = backend->outer_position("console")) {
        // With x read as 123, the text looked for in the file is "x": 123, with its trailing
        // comma.
        expected_x = fmt::format("\"x\": {},", at->x);
      }
      HWND target = backend->message_window();
      query = SendMessageW(target, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
      // wParam FALSE: the session end was called off; the file must still not exist after this
      // returns.
      SendMessageW(target, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
      written_when_called_off = std::filesystem::exists(state_file);
      // wParam TRUE: the state must be on disk once this send returns, before the loop gets
      // another turn.
      SendMessageW(target, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
      written_at_return = read_state();
    });
    // The same watchdog as in Fixture::run, since this test builds its App itself.
    backend->add_timer(20s, [&] {
      ADD_FAILURE() << "the loop was still running after the time limit";
      backend->quit(99);
    });
    return {};
  });
  // Every run event is counted; exactly one is expected, so the exit's work is not reported a
  // second time after the session end.
  int status = app.run([&](App&, RunEvent) { ++run_ends; });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(query, TRUE);
  EXPECT_FALSE(written_when_called_off);
  EXPECT_NE(written_at_return.find("\"console\""), std::string::npos) << written_at_return;
  EXPECT_NE(written_at_return.find(expected_x), std::string::npos) << written_at_return;
  EXPECT_EQ(run_ends, 1);
  std::filesystem::remove_all(root);
}

TEST(Win32Window, ClosingReportsTheRequestThenTheEndAndDestroyDoesNotAsk) {
  Fixture f;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("a")));
    ASSERT_TRUE(f.backend->create_window(f.options("b")));
    // Sent, so the close runs now: "close-requested a" and "destroyed a" are recorded before the
    // send returns.
    SendMessageW(f.backend->native_window("a")->hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(f.backend->has_window("a"));
    // The loop ends by itself once "b" goes, as the last window, which adds "exit".
    ASSERT_TRUE(f.backend->destroy("b"));
    EXPECT_TRUE(f.backend->has_window("b")) << "destroy is queued";
  });
  EXPECT_EQ(f.host.events, (std::vector<std::string>{"created a", "created b", "close-requested a",
                                                     "destroyed a", "destroyed b", "exit"}));
}

TEST(Win32Window, APreparedWindowIsNoWindowUntilCreated) {
  Fixture f;
  f.run([&] {
    // Only the engine's view is made; no window exists and the label is not listed.
    f.backend->prepare_window("main");
    EXPECT_FALSE(f.backend->has_window("main"));
    EXPECT_TRUE(f.backend->window_labels().empty());
    MemoryWebView* prepared = f.engine->view("main");
    ASSERT_NE(prepared, nullptr);
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    // Creating the window reuses the prepared view instead of making a new one.
    EXPECT_EQ(f.engine->view("main"), prepared) << "the prepared view is the window's";
    EXPECT_EQ(prepared->url(), "shell://localhost/index.html");
    f.backend->prepare_window("other");
    // A prepared view that is discarded is gone from the engine.
    f.backend->discard_prepared("other");
    EXPECT_EQ(f.engine->view("other"), nullptr);
    f.backend->quit(0);
  });
  // The quit comes with "main" still open: "exit" is reported first and the window's destruction
  // after it.
  EXPECT_EQ(f.host.events, (std::vector<std::string>{"created main", "exit", "destroyed main"}));
}

TEST(Win32Window, FullScreenCoversTheMonitorAndGivesTheOldPlacementBack) {
  Fixture f;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    // The placement before full screen is kept to compare after it ends.
    auto before_position = *f.backend->outer_position("main");
    auto before_size = *f.backend->outer_size("main");
    ASSERT_TRUE(f.backend->set_fullscreen("main", true));
    EXPECT_TRUE(*f.backend->is_fullscreen("main"));
    auto monitor = f.backend->primary_monitor();
    ASSERT_TRUE(monitor);
    // Full screen covers the primary monitor's whole size.
    EXPECT_EQ(*f.backend->outer_size("main"), monitor->size);
    // Full screen does not change the decorated setting reported.
    EXPECT_TRUE(*f.backend->is_decorated("main")) << "the frame comes back afterwards";
    ASSERT_TRUE(f.backend->set_fullscreen("main", false));
    EXPECT_EQ(*f.backend->outer_position("main"), before_position);
    EXPECT_EQ(*f.backend->outer_size("main"), before_size);
    // Taking the frame away is a separate setting from full screen.
    ASSERT_TRUE(f.backend->set_decorated("main", false));
    EXPECT_FALSE(*f.backend->is_decorated("main"));
    EXPECT_FALSE(f.backend->monitors().empty());
    f.backend->quit(0);
  });
}

TEST(Win32Window, PageCallsCarryTheWindowLabelAndTheEngineOrigin) {
  Fixture f;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    MemoryWebView* page = f.engine->view("main");
    // The page calls with an origin; the host's answer echoes the label the backend attached and
    // the origin given.
    auto answer = page->call("probe", {}, "https://allowed.test");
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((**answer)["label"], "main");
    EXPECT_EQ((**answer)["origin"], "https://allowed.test");
    // The host refuses this address, so follow returns false and the URL stays the built-in one.
    EXPECT_FALSE(page->follow("https://elsewhere.test/"));
    EXPECT_EQ(*f.backend->url("main"), "shell://localhost/index.html");
    EXPECT_TRUE(page->follow("https://allowed.test/next"));
    EXPECT_EQ(*f.backend->url("main"), "https://allowed.test/next");
    f.backend->quit(0);
  });
}

Menu test_menu() {
  Menu menu;
  // The label's own '&' and the mnemonic M become "Settings && &More", with Ctrl+, after a tab.
  MenuItem settings = MenuItem::text("settings", "Settings & More", "CmdOrCtrl+,");
  settings.mnemonic = "M";
  // The App submenu has no mnemonic; its Hide item is expected to be left out of the Windows bar
  // and Quit shown as "E&xit\tCtrl+Q".
  menu.submenus.push_back(
      {.label = "App",
       .items = {MenuItem::about("Korvane Test", "1.0"), MenuItem::separator(), settings,
                 MenuItem::separator(), MenuItem::standard_item(StandardItem::kHide),
                 MenuItem::separator(), MenuItem::standard_item(StandardItem::kQuit)}});
  MenuItem ingest = MenuItem::text("nav-ingest", "Ingest", "CmdOrCtrl+1");
  ingest.mnemonic = "I";
  MenuItem zoom = MenuItem::text("zoom-in", "Zoom In", "CmdOrCtrl+=");
  // Zoom In also answers Ctrl with the keypad plus, checked as VK_ADD.
  zoom.extra_accelerators = {"CmdOrCtrl+NumpadAdd"};
  zoom.mnemonic = "Z";
  MenuItem off = MenuItem::text("off", "Disabled", "CmdOrCtrl+7");
  // A disabled item is shown with its key, but the key must do nothing.
  off.enabled = false;
  menu.submenus.push_back({.label = "View", .mnemonic = "V", .items = {ingest, zoom, off}});
  return menu;
}

// Reads each item of one menu level by position; separators become "-" and a submenu's own label
// is its text.
std::vector<std::string> menu_strings(HMENU menu) {
  std::vector<std::string> strings;
  for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i) {
    wchar_t text[256] = {};
    // cbSize is set first, as GetMenuItemInfoW requires.
    MENUITEMINFOW info{sizeof(info)};
    info.fMask = MIIM_FTYPE | MIIM_STRING;
    info.dwTypeData = text;
    // 255 characters leaves room for the terminating null in the 256-character buffer.
    info.cch = 255;
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    strings.push_back((info.fType & MFT_SEPARATOR) ? "-" : to_utf8(text));
  }
  return strings;
}

TEST(Win32Menu, TheBarShowsTheMenuWithKeysAndLeavesOutOtherPlatformsItems) {
  Fixture f;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    ASSERT_TRUE(f.backend->set_application_menu(test_menu()));
    HMENU bar = GetMenu(f.backend->native_window("main")->hwnd);
    ASSERT_NE(bar, nullptr);
    // "App" has no mnemonic, so it is unmarked; View's V becomes "&View".
    EXPECT_EQ(menu_strings(bar), (std::vector<std::string>{"App", "&View"}));
    EXPECT_EQ(menu_strings(GetSubMenu(bar, 0)),
              (std::vector<std::string>{"&About Korvane Test", "-", "Settings && &More\tCtrl+,",
                                        "-", "E&xit\tCtrl+Q"}));
    EXPECT_EQ(
        menu_strings(GetSubMenu(bar, 1)),
        (std::vector<std::string>{"&Ingest\tCtrl+1", "&Zoom In\tCtrl+=", "Disabled\tCtrl+7"}));
    // A window created later gets the bar too.
    ASSERT_TRUE(f.backend->create_window(f.options("later")));
    EXPECT_NE(GetMenu(f.backend->native_window("later")->hwnd), nullptr);
    // One accelerator that cannot be read refuses the whole menu.
    Menu bad;
    bad.submenus.push_back(
        {.label = "X", .items = {MenuItem::text("x", "X", "CmdOrCtrl+Nonsense")}});
    EXPECT_FALSE(f.backend->set_application_menu(bad));
    f.backend->quit(0);
  });
}

// The model's mnemonic becomes Windows' '&' mark; the label's own '&' stays a character.
TEST(Win32Menu, LabelsMarkTheModelsMnemonicAndShowAmpersandsLiterally) {
  struct Case {
    const char* label;
    const char* mnemonic;
    const char* shown;
  };
  // "R&D" with D: the literal '&' is doubled, then D is marked, giving "R&&&D". "Help" with "h"
  // stays unmarked because there is no lower-case h. "Operator Terms" with "Z" stays unchanged
  // because there is no Z.
  const Case cases[] = {
      {"File", "F", "&File"},
      {"Zoom Out", "O", "Zoom &Out"},
      {"Exit", "x", "E&xit"},
      {"Export Clip Map\u2026", "E", "&Export Clip Map\u2026"},
      {"Save & Quit", "Q", "Save && &Quit"},
      {"R&D", "D", "R&&&D"},
      {"Cut & Paste", "", "Cut && Paste"},
      {"Operator Terms", "T", "Operator &Terms"},
      {"Help", "h", "Help"},  // matched exactly: no lower-case h there
      {"Operator Terms", "Z", "Operator Terms"},
      {"A & B", "&", "A && B"},  // "&&" is the literal '&'; it cannot be the mnemonic too
      {"Ääkköset", "\u00c4", "&Ääkköset"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marked_label(c.label, c.mnemonic), c.shown) << c.label << " / " << c.mnemonic;
  }
  // menu_text joins the marked label and the shown accelerator with a tab, with CmdOrCtrl shown as
  // Ctrl.
  EXPECT_EQ(to_utf8(menu_text("Zoom In", "CmdOrCtrl+=", "Z")), "&Zoom In\tCtrl+=");
}

TEST(Win32Menu, AcceleratorsReachTheHostFromTheWindowAndFromAFocusedPage) {
  Fixture f;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    ASSERT_TRUE(f.backend->set_application_menu(test_menu()));
    MemoryWebView* page = f.engine->view("main");
    // Keys the page received first come back to the window's accelerators.
    BYTE keys[256] = {};
    // The high bit marks Ctrl as down in the thread's keyboard state that the key handling reads.
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    // press_key returns true when a menu accelerator took the key; '1' is Nav Ingest.
    EXPECT_TRUE(page->press_key('1'));
    EXPECT_TRUE(page->press_key(VK_OEM_PLUS));
    // The keypad plus reaches Zoom In through its extra accelerator, so "zoom-in" is reported
    // twice.
    EXPECT_TRUE(page->press_key(VK_ADD));
    EXPECT_TRUE(page->press_key(VK_OEM_COMMA));
    EXPECT_FALSE(page->press_key('7')) << "a disabled item's key does nothing";
    EXPECT_FALSE(page->press_key('9')) << "a key of no item stays the page's";
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
    EXPECT_FALSE(page->press_key('1')) << "without Ctrl it is typing";
    // The host's list is checked only after run returns.
    f.backend->add_timer(20ms, [&] { f.backend->quit(0); });
  });
  // One entry for each accepted key, in press order: '1', '=', keypad plus, ','.
  EXPECT_EQ(f.host.menu,
            (std::vector<std::string>{"nav-ingest", "zoom-in", "zoom-in", "settings"}));
}

TEST(Win32Menu, PageMenusReplaceTheBarAndReportTheirItemsKeys) {
  Fixture f;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    ASSERT_TRUE(f.backend->set_application_menu(test_menu()));
    // Page-menu nodes are known by their keys; the host is told the key of a chosen item, not a
    // menu id.
    PageMenu page{.key = 1};
    PageMenuNode file{.key = 2, .kind = PageMenuNode::Kind::kSubmenu, .text = "File"};
    file.children.push_back({.key = 3, .text = "Open", .accelerator = "CmdOrCtrl+O"});
    file.children.push_back(
        {.key = 4, .kind = PageMenuNode::Kind::kCheck, .text = "Pinned", .checked = true});
    page.entries.push_back(file);
    HWND hwnd = f.backend->native_window("main")->hwnd;
    // The page menu replaces the application bar of this window.
    ASSERT_TRUE(f.backend->set_window_page_menu("main", &page));
    HMENU bar = GetMenu(hwnd);
    EXPECT_EQ(menu_strings(bar), (std::vector<std::string>{"File"}));
    EXPECT_EQ(menu_strings(GetSubMenu(bar, 0)),
              (std::vector<std::string>{"Open\tCtrl+O", "Pinned"}));
    // The check item "Pinned" is drawn checked because its node has checked set.
    EXPECT_EQ(GetMenuState(GetSubMenu(bar, 0), 1, MF_BYPOSITION) & MF_CHECKED,
              static_cast<UINT>(MF_CHECKED));
    // Choosing an item is a WM_COMMAND with its id, as a click sends it.
    UINT open = GetMenuItemID(GetSubMenu(bar, 0), 0);
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(open, 0), 0);
    // The check mark follows an update at once.
    page.entries[0].children[1].checked = false;
    // Updating with the same menu changes the check mark in place, without setting the menu again.
    f.backend->update_page_menu(page);
    EXPECT_EQ(GetMenuState(GetSubMenu(GetMenu(hwnd), 0), 1, MF_BYPOSITION) & MF_CHECKED, 0u);
    // Clearing the page menu brings the application bar back.
    ASSERT_TRUE(f.backend->set_window_page_menu("main", nullptr));
    EXPECT_EQ(menu_strings(GetMenu(hwnd)), (std::vector<std::string>{"App", "&View"}));
    f.backend->quit(0);
  });
  // Only Open, key 3, was chosen.
  EXPECT_EQ(f.host.page_items, (std::vector<std::uint64_t>{3}));
}

// Closes the top-level window with this title once it appears; run from the loop's timers,
// which go on while a dialog's own modal loop runs.
void close_when_shown(Win32Backend& backend,
                      const std::wstring& title,
                      bool& seen,
                      std::function<void()> then) {
  // Polls every 20 ms by adding a new timer from inside the timer; title and then are copied
  // because the timers outlive this call, while backend and seen must outlive them.
  backend.add_timer(20ms, [&backend, title, &seen, then] {
    if (HWND dialog = FindWindowW(nullptr, title.c_str()); dialog != nullptr) {
      seen = true;
      // Posted, not sent, so the dialog's own modal loop handles the close.
      PostMessageW(dialog, WM_CLOSE, 0, 0);
      then();
      return;
    }
    // Not found yet: look again in 20 ms.
    close_when_shown(backend, title, seen, then);
  });
}

TEST(Win32Dialogs, AMessageBoxOpensAfterTheCallReturnsAndTheLoopRunsWhileItIsOpen) {
  Fixture f;
  bool seen = false;
  bool returned_first = false;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    ASSERT_TRUE(f.backend->show_message_dialog("main", {.title = "Heads Up",
                                                        .message = "Something happened.",
                                                        .kind = MessageDialog::Kind::kWarning}));
    // The message box must not exist yet right after show_message_dialog returns.
    returned_first = FindWindowW(nullptr, L"Heads Up") == nullptr;
    // The quit comes 100 ms after the close is posted, and the watchdog ends the run if the box
    // never appears.
    close_when_shown(*f.backend, L"Heads Up", seen,
                     [&] { f.backend->add_timer(100ms, [&] { f.backend->quit(0); }); });
    // An unknown window label is refused.
    EXPECT_FALSE(f.backend->show_message_dialog("nope", {.title = "x"}));
  });
  EXPECT_TRUE(returned_first);
  EXPECT_TRUE(seen);
}

TEST(Win32Dialogs, WebAddressesInAMessageBecomeLinks) {
  struct Case {
    std::wstring_view text;
    std::wstring_view linked;
  };
  // A trailing period, a closing parenthesis or a comma after an address stays outside the link.
  const Case cases[] = {
      {L"no address here", L"no address here"},
      {L"install it from https://example.com/get/ (the runtime) and start again",
       L"install it from <a href=\"https://example.com/get/\">https://example.com/get/</a> "
       L"(the runtime) and start again"},
      {L"see http://a.test/x.", L"see <a href=\"http://a.test/x\">http://a.test/x</a>."},
      {L"(https://a.test), https://b.test",
       L"(<a href=\"https://a.test\">https://a.test</a>), "
       L"<a href=\"https://b.test\">https://b.test</a>"},
  };
  for (const auto& [text, linked] : cases) {
    EXPECT_EQ(webshell::win32::with_links(text), linked) << to_utf8(text);
  }
}

// The classes of a window's descendants.
std::vector<std::wstring> child_classes(HWND parent) {
  std::vector<std::wstring> classes;
  // EnumChildWindows visits all descendants, not only direct children, so a link control nested
  // inside the dialog is found.
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM found) {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        reinterpret_cast<std::vector<std::wstring>*>(found)->push_back(name);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&classes));
  return classes;
}

TEST(Win32Dialogs, AnAddressInAMessageBoxCanBeFollowed) {
  // The task dialog shows its text in a link control only when links are enabled.
  Fixture f;
  std::vector<std::wstring> classes;
  // Keeps polling every 20 ms through timers; it captures itself by reference, so look has to
  // outlive the run.
  std::function<void()> look = [&] {
    if (HWND dialog = FindWindowW(nullptr, L"Get It"); dialog != nullptr) {
      classes = child_classes(dialog);
      // The class list is taken before the dialog is closed.
      PostMessageW(dialog, WM_CLOSE, 0, 0);
      f.backend->add_timer(100ms, [&] { f.backend->quit(0); });
      return;
    }
    f.backend->add_timer(20ms, look);
  };
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    ASSERT_TRUE(f.backend->show_message_dialog(
        "main", {.title = "Get It",
                 .message = "install it from https://example.com/get/ and start again",
                 .kind = MessageDialog::Kind::kError}));
    f.backend->add_timer(20ms, look);
  });
  // The check needs a SysLink control among the dialog's descendants.
  EXPECT_NE(std::find(classes.begin(), classes.end(), L"SysLink"), classes.end())
      << "no link control among " << classes.size() << " children";
}

TEST(Win32Dialogs, AFileDialogClosedWithoutAChoiceAnswersNothingChosen) {
  Fixture f;
  bool seen = false;
  std::optional<Result<std::vector<std::filesystem::path>>> answer;
  f.run([&] {
    ASSERT_TRUE(f.backend->create_window(f.options("main")));
    // The answer arrives through the callback, which also ends the loop.
    f.backend->show_file_dialog("main", {.title = "Pick One"},
                                [&](Result<std::vector<std::filesystem::path>> chosen) {
                                  answer = std::move(chosen);
                                  f.backend->quit(0);
                                });
    // Nothing to do after the close: the answer callback quits.
    close_when_shown(*f.backend, L"Pick One", seen, [] {});
  });
  EXPECT_TRUE(seen);
  ASSERT_TRUE(answer && *answer);
  // Closing without a choice answers success with an empty list, not an error.
  EXPECT_TRUE((*answer)->empty());
}

// A quit with a dialog open ends the run at once: the dialog closes as if cancelled and still
// answers, rather than holding the shell until the operator closes it.
TEST(Win32Dialogs, QuitClosesTheDialogsThatAreOpen) {
  struct Case {
    std::wstring title;
    // Each case opens one dialog on "main" and sets answered when its answer arrives.
    std::function<void(Win32Backend&, bool& answered)> open;
  };
  const Case cases[] = {
      {L"Heads Up",
       [](Win32Backend& backend, bool& answered) {
         ASSERT_TRUE(backend.show_message_dialog(
             "main", {.title = "Heads Up", .message = "Still here.", .closed = [&answered] {
                        answered = true;
                      }}));
       }},
      {L"Pick One",
       [](Win32Backend& backend, bool& answered) {
         backend.show_file_dialog("main", {.title = "Pick One"},
                                  [&answered](Result<std::vector<std::filesystem::path>> chosen) {
                                    // A file dialog closed by the quit counts as answered only
                                    // when it answers success with an empty list.
                                    answered = chosen && chosen->empty();
                                  });
       }},
  };
  for (const auto& [title, open] : cases) {
    // A fresh backend for each case, so the first case's windows and timers cannot reach the
    // second.
    Fixture f;
    bool answered = false;
    bool left_open = false;
    std::function<void()> quit_when_shown = [&] {
      if (FindWindowW(nullptr, title.c_str()) == nullptr) {
        // Not shown yet: poll again in 20 ms.
        f.backend->add_timer(20ms, quit_when_shown);
        return;
      }
      // The quit comes while the dialog is open; the run must end without anyone closing it.
      f.backend->quit(0);
      // Closed here only if the quit left it open, so that the run still ends.
      f.backend->add_timer(5s, [&] {
        if (HWND dialog = FindWindowW(nullptr, title.c_str()); dialog != nullptr) {
          // Reached only if the run is still going 5 s after the quit with the dialog still open.
          left_open = true;
          PostMessageW(dialog, WM_CLOSE, 0, 0);
        }
      });
    };
    int status = f.run([&] {
      ASSERT_TRUE(f.backend->create_window(f.options("main")));
      open(*f.backend, answered);
      f.backend->add_timer(20ms, quit_when_shown);
    });
    EXPECT_EQ(status, 0) << to_utf8(title);
    EXPECT_FALSE(left_open) << to_utf8(title);
    EXPECT_TRUE(answered) << to_utf8(title);
  }
}

// A 32-bit BMP of width x height whose pixel rows follow only when pixels are given.
std::vector<std::uint8_t> bmp(std::int32_t width,
                              std::int32_t height,
                              const std::vector<std::uint8_t>& bgra) {
  // 54 bytes: the 14-byte file header and the 40-byte info header, filled in below.
  std::vector<std::uint8_t> bytes(54, 0);
  // Writes a 32-bit value little-endian at the given offset.
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  bytes[0] = 'B';
  bytes[1] = 'M';
  // Total file size: e.g. bmp(2, 1, 8 pixel bytes) declares 62.
  put(2, static_cast<std::uint32_t>(54 + bgra.size()));
  put(10, 54);
  // Offsets 14 to 28: the info header size, width, height, one plane and 32 bits per pixel.
  put(14, 40);
  put(18, static_cast<std::uint32_t>(width));
  // A negative height makes the first row the top one.
  put(22, static_cast<std::uint32_t>(-height));  // rows from the top
  bytes[26] = 1;
  bytes[28] = 32;
  // One by one: GCC 12 misreads a range insert here as out of bounds.
  for (std::uint8_t byte : bgra) {
    bytes.push_back(byte);
  }
  return bytes;
}

// What the notification area sends for an icon in version 4 (its callback message; the event
// and the icon's id in lParam, the icon's place in wParam) reaches the host by the icon's key:
// clicks, and a selection made with the keyboard. Sent here directly: a pointer click on Wine's
// own tray window never arrives on a private display.
TEST(Win32Tray, ClicksAndKeyboardSelectionOnAnIconReachTheHostByItsKey) {
  Fixture f;
  f.run([&] {
    f.backend->hold();
    TrayIconState state;
    state.id = "main";
    // 16 by 16 pixels, four bytes each, all zero.
    state.icon = std::make_shared<const Icon>(Icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)});
    // Keys 42 and 7 are added in that order; the messages below reach them as ids 1 and 2.
    ASSERT_TRUE(f.backend->set_tray_icon(42, state));
    ASSERT_TRUE(f.backend->set_tray_icon(7, state));
    HWND target = f.backend->message_window();
    // Version-4 layout: the position in wParam, and the event and the icon's id in lParam.
    auto send = [&](UINT id, UINT event, int x, int y) {
      SendMessageW(target, kTrayMessage, MAKEWPARAM(x, y), MAKELPARAM(event, id));
    };
    // The second icon has id 2; a message for an id nobody has is ignored. The mouse buttons'
    // own messages come before the selection and the context menu and are not told twice.
    send(2, WM_LBUTTONUP, 10, 20);
    send(2, NIN_SELECT, 10, 20);
    // Id 1 is key 42: the right button-up is a click, and the WM_CONTEXTMENU after it is not
    // reported again.
    send(1, WM_RBUTTONUP, 30, 40);
    send(1, WM_CONTEXTMENU, 30, 40);
    send(1, WM_LBUTTONDBLCLK, 30, 40);
    // A keyboard selection is reported as a left click at the position given.
    send(1, NIN_KEYSELECT, 50, 60);
    send(1, WM_MBUTTONUP, 30, 40);
    // No icon has id 9; nothing is reported.
    send(9, NIN_SELECT, 10, 20);
    // The legacy layout (the icon's id in wParam) is not the icon's any more.
    SendMessageW(target, kTrayMessage, 1, WM_LBUTTONUP);
    // After key 7 is removed, id 2 is no icon's any more, so the next message is ignored too.
    f.backend->remove_tray_icon(7);
    send(2, NIN_KEYSELECT, 10, 20);
    f.backend->quit(0);
  });
  // Five tray events, in message order, then "exit" from the quit.
  EXPECT_EQ(f.host.events, (std::vector<std::string>{
                               "tray 7 click left at 10,20", "tray 42 click right at 30,40",
                               "tray 42 double-click left at 30,40", "tray 42 click left at 50,60",
                               "tray 42 click middle at 30,40", "exit"}));
}

// The title of a visible top-level window that holds this text, within the time; empty if none.
std::string window_titled(const std::wstring& part, std::chrono::milliseconds limit) {
  // The enumeration callback gets this through LPARAM: the text sought and the first window found.
  struct Search {
    const std::wstring* part;
    HWND found = nullptr;
  } search{&part};
  // Searches every 100 ms until a window is found or the limit has passed.
  for (auto end = std::chrono::steady_clock::now() + limit;
       search.found == nullptr && std::chrono::steady_clock::now() < end; Sleep(100)) {
    EnumWindows(
        [](HWND hwnd, LPARAM data) -> BOOL {
          auto* search = reinterpret_cast<Search*>(data);
          wchar_t title[512] = {};
          // 511 leaves room for the terminating null in the 512-character buffer.
          GetWindowTextW(hwnd, title, 511);
          if (IsWindowVisible(hwnd) &&
              std::wstring_view(title).find(*search->part) != std::wstring_view::npos) {
            search->found = hwnd;
            // FALSE stops the enumeration at the first visible match.
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
  }
  if (search.found == nullptr) {
    return {};
  }
  wchar_t title[512] = {};
  GetWindowTextW(search.found, title, 511);
  // The found window is closed, but its title is read first.
  PostMessageW(search.found, WM_CLOSE, 0, 0);
  return to_utf8(title);
}

// Help > Operator Terms where no program is registered for Markdown, as on a fresh Windows and
// under Wine: the document is shown as text, in Notepad. A document that is not there is
// refused with the system's own reason, not with whatever error an earlier call left behind.
TEST(Win32Desktop, ADocumentOfATypeWithoutAProgramOpensAsText) {
  auto folder = std::filesystem::temp_directory_path() /
                fmt::format("korvane-opener-{}", GetCurrentProcessId());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // A Markdown file, a type with no program registered in this setup, so it is shown as text.
  std::ofstream(folder / "operator-terms.md") << "# Operator terms\n";

  auto shown = open_externally((folder / "operator-terms.md").string(), Unregistered::kShowAsText);
  ASSERT_TRUE(shown) << shown.error().message;
  // Waits up to 20 s for a visible window whose title holds the file name, then closes it.
  std::string title = window_titled(L"operator-terms.md", 20s);
  EXPECT_NE(title.find("Notepad"), std::string::npos) << "no Notepad window: \"" << title << "\"";

  std::string absent = (folder / "absent.md").string();
  // Clears the thread's last error, so only the failing open itself can set the reason in the
  // message.
  SetLastError(ERROR_SUCCESS);
  auto refused = open_externally(absent, Unregistered::kShowAsText);
  ASSERT_FALSE(refused);
  // The refusal names the path and the system's reason for it.
  EXPECT_EQ(refused.error().message, "could not open " + absent + ": No such file or directory");
  std::filesystem::remove_all(folder);
}

TEST(Win32Images, DecodesBytesToStraightRgbaAndRefusesAGiantFromItsHeader) {
  Fixture f;
  f.run([&] {
    // Pixels are BGRA in a BMP: B 0, G 0, R 255, A 255 is red and B 255 is blue, so the RGBA
    // expected is red then blue.
    auto image = f.backend->decode_image(bmp(2, 1, {0, 0, 255, 255, 255, 0, 0, 255}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
    // Every refusal the layer makes from a header, made before a pixel is decoded: the
    // bitmaps hold no pixels at all.
    for (const auto& c : korvane::testing::kImageHeaderCases) {
      // Only cases with a refusal, an empty source, one frame and a non-zero width are tried with
      // a header-only BMP here.
      if (c.refusal.empty() || !c.source.empty() || c.frames != 1 || c.width == 0) {
        continue;
      }
      auto refused = f.backend->decode_image(
          bmp(static_cast<std::int32_t>(c.width), static_cast<std::int32_t>(c.height), {}));
      // A success becomes the text "decoded", so it shows in the failure next to the expected
      // refusal.
      EXPECT_EQ(refused ? std::string("decoded") : refused.error().message, c.refusal) << c.name;
    }
    // Four bytes that no image format starts with get the general refusal.
    std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e'};
    EXPECT_EQ(f.backend->decode_image(junk).error().message,
              "the bytes are not an image the shell can read");
    f.backend->quit(0);
  });
}

}  // namespace
}  // namespace webshell::win32
