// The WebView2 engine inside the Win32 backend's real windows, on the SDK's test double: what
// a page does in a shell window reaches the backend's host with the engine's origin and the
// window's label, and what the host decides reaches the engine.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend_win32.h"
#include "fake_webview2.h"
#include "shell_page_scripts.h"
#include "webshell/paths.h"
#include "webview2_engine.h"

namespace webshell::win32 {
namespace {

using namespace std::chrono_literals;
using korvane_test::FakeController;
using korvane_test::FakeEnvironment;
using korvane_test::FakeWebView;
using korvane_test::make_fake;

constexpr auto kConsole = "http://127.0.0.1:8000";

class Host final : public BackendHost {
 public:
  std::function<void()> on_ready;
  std::vector<Invocation> calls;
  std::vector<NavigationRequest> navigations;
  std::vector<std::string> events;

  void backend_starting() override {}
  void backend_ready() override { on_ready(); }
  void backend_window_created(const std::string&) override {}
  void backend_window_event(const std::string& label, const WindowEvent& event) override {
    if (event.kind == WindowEvent::Kind::kPageProcessEnded) {
      events.push_back("process-ended " + label);
    }
  }
  void backend_menu_activated(const std::string&) override {}
  void backend_page_menu_activated(std::uint64_t) override {}
  void backend_tray_event(std::uint64_t, const TrayEvent&) override {}
  void backend_exit() override {}
  void backend_invoke(const Invocation& call, InvokeReply reply) override {
    calls.push_back(call);
    reply(nlohmann::json{{"answered", call.command}});
  }
  void backend_theme_changed(Theme) override {}
  void backend_exit_requested() override {}
  bool backend_navigation(const NavigationRequest& request) override {
    navigations.push_back(request);
    return request.url.starts_with(kConsole);
  }
  bool backend_download(const DownloadRequest&) override { return false; }
  void backend_download_failed(const DownloadRequest&, const std::string&) override {}
  bool backend_permission(const PermissionRequest&) override { return false; }
  std::vector<std::string> prompts;  // "<label> <origin>", as the policy was asked
  bool backend_prompt(const PromptRequest& request) override {
    prompts.push_back(request.window_label + " " + request.origin);
    return request.origin == kConsole;
  }
  std::vector<std::string> backend_notification_origins() override { return {}; }
  void backend_drag(const std::string&, const DragEvent&) override {}
};

// The console's window at the service's address, its controller made; the run ends with 99
// after the time limit.
bool open_console(Win32Backend& backend, std::chrono::seconds limit) {
  backend.add_timer(limit, [&backend] {
    ADD_FAILURE() << "the loop was still running after the time limit";
    backend.quit(99);
  });
  WindowOptions options;
  options.label = "console";
  options.title = "Korvane Test";
  options.url = WindowUrl::external(std::string(kConsole) + "/");
  options.inner_size = {800, 600};
  if (!backend.create_window(options)) {
    return false;
  }
  korvane_test::run_posted();
  return true;
}

// A shell's backend on the double, whose environment is made at once. At the end, the double
// was asked nothing it does not model and logged nothing unsafe.
class WebView2Backend : public testing::Test {
 protected:
  WebView2Backend() {
    context.identity = {"Korvane Test", "1.0", "test.korvane"};
    environment->next = controller;
    korvane_test::reset_runtime();
    korvane_test::runtime().log = [this](const std::string& line) { log.push_back(line); };
    auto engine =
        make_webview2_engine(context, [this](const std::filesystem::path&, EnvironmentReady ready) {
          ready(ComPtr<ICoreWebView2Environment>(environment.Get()));
        });
    backend = std::make_unique<Win32Backend>(std::move(engine));
    backend->attach(host, context);
  }

  void TearDown() override {
    korvane_test::runtime().log = nullptr;
    for (const auto& line : log) {
      EXPECT_FALSE(line.starts_with("unsafe")) << line;
    }
    backend.reset();
    controller.Reset();
    environment.Reset();
    EXPECT_EQ(korvane_test::unmodelled_calls(), std::vector<std::string>{});
  }

  Host host;
  Context context;
  ComPtr<FakeEnvironment> environment = make_fake<FakeEnvironment>();
  ComPtr<FakeController> controller = make_fake<FakeController>(make_fake<FakeWebView>());
  std::vector<std::string> log;  // the double's
  std::unique_ptr<Win32Backend> backend;
};

TEST_F(WebView2Backend, APageInAShellWindowReachesTheHostAndTheHostsAnswersReachTheEngine) {
  std::string replied;
  host.on_ready = [&] {
    ASSERT_TRUE(open_console(*backend, 20s));
    FakeWebView& page = *controller->view.Get();
    EXPECT_EQ(page.source, std::string(kConsole) + "/");

    // A call from the page: the engine's source gives the origin, the window its label.
    page.post_from_page(R"({"id":1,"call":"{\"command\":\"shell_version\"}"})");
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].command, "shell_version");
    EXPECT_EQ(host.calls[0].window_label, "console");
    EXPECT_EQ(host.calls[0].origin, kConsole);
    ASSERT_FALSE(page.posted.empty());
    replied = page.posted.back();

    // A click on a link elsewhere is judged by the host, with the click, and cancelled.
    EXPECT_FALSE(page.follow("https://example.com/terms", true));
    ASSERT_FALSE(host.navigations.empty());
    const NavigationRequest& asked = host.navigations.back();
    EXPECT_EQ(asked.url, "https://example.com/terms");
    EXPECT_EQ(asked.window_label, "console");
    EXPECT_EQ(asked.home_url, std::string(kConsole) + "/");
    EXPECT_TRUE(asked.user_gesture);
    EXPECT_EQ(page.source, std::string(kConsole) + "/");

    // The zoom the shell sets reaches the controller; a page process that ends is reported.
    ASSERT_TRUE(backend->set_zoom("console", 1.25));
    EXPECT_EQ(controller->zoom_steps.back(), 1.25);
    // The end is told from the loop, once the engine's report has returned.
    page.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    EXPECT_TRUE(host.events.empty());
    backend->add_timer(50ms, [&] { backend->quit(0); });
  };
  EXPECT_EQ(backend->run(), 0);
  EXPECT_NE(replied.find(R"("answered":"shell_version")"), std::string::npos) << replied;
  EXPECT_EQ(host.events, std::vector<std::string>{"process-ended console"});
}

// The window's prompt() box: a dialog it owns, titled with the product's name.
HWND question_box(HWND owner) {
  HWND found = nullptr;
  for (HWND box = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); box != nullptr;
       box = FindWindowExW(nullptr, box, L"#32770", nullptr)) {
    if (GetWindow(box, GW_OWNER) == owner && IsWindowVisible(box)) {
      found = box;
    }
  }
  return found;
}

std::wstring text_of(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

// A page's prompt() in a shell window: the console's own is put to the operator in the
// window's box, with the page's message and default text and the product's name, and reads
// what was typed; another origin's reads null with no box; a box whose page goes or whose
// window closes reads null too. The box opens from the loop, never inside the engine's event.
TEST_F(WebView2Backend, TheConsolesPromptIsPutToTheOperatorAndNoOtherOriginsIs) {
  using korvane_test::MessageOrder;
  korvane_test::model_shell_page_scripts();

  // Runs then once ready() holds, checking every 20 ms from the loop (inside a box's modal
  // loop too), for up to 5 s.
  std::function<void(std::function<bool()>, std::function<void()>, int)> when =
      [&](std::function<bool()> ready, std::function<void()> then, int tries) {
        backend->add_timer(20ms, [&, ready, then, tries] {
          if (ready()) {
            then();
          } else if (tries > 0) {
            when(ready, then, tries - 1);
          } else {
            ADD_FAILURE() << "waited 5 s in vain";
            backend->quit(98);
          }
        });
      };
  HWND window = nullptr;
  FakeWebView* page = nullptr;
  std::shared_ptr<korvane_test::FakePromptOutcome> typed, foreign, left, closed;
  std::wstring shown_title, shown_message, shown_default;
  host.on_ready = [&] {
    ASSERT_TRUE(open_console(*backend, 30s));
    window = backend->native_window("console")->hwnd;
    page = controller->view.Get();
    typed = page->prompt(nullptr, "Name the reel?", "reel", MessageOrder::kAfterDialog);
    when([&] { return question_box(window) != nullptr; },
         [&] {
           HWND box = question_box(window);
           shown_title = text_of(box);
           shown_message = text_of(FindWindowExW(box, nullptr, L"Static", nullptr));
           HWND field = FindWindowExW(box, nullptr, L"Edit", nullptr);
           shown_default = text_of(field);
           SetWindowTextW(field, L"Reel 7");
           PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
           when(
               [&] { return typed->settled; },
               [&] {
                 auto& embed = page->create_frame("http://127.0.0.1:9000/embed.html");
                 foreign = page->prompt(&embed, "Your password?", "", MessageOrder::kBeforeDialog);
                 when(
                     [&] { return foreign->settled; },
                     [&] {
                       EXPECT_EQ(question_box(window), nullptr) << "a box for another origin";
                       left =
                           page->prompt(nullptr, "Name the reel?", "", MessageOrder::kBeforeDialog);
                       when([&] { return question_box(window) != nullptr; },
                            [&] {
                              page->commit();
                              when([&] { return left->settled && question_box(window) == nullptr; },
                                   [&] {
                                     closed = page->prompt(nullptr, "Name the reel?", "",
                                                           MessageOrder::kBeforeDialog);
                                     when([&] { return question_box(window) != nullptr; },
                                          [&] {
                                            ASSERT_TRUE(backend->destroy("console"));
                                            when([&] { return closed->settled; },
                                                 [&] { backend->quit(0); }, 250);
                                          },
                                          250);
                                   },
                                   250);
                            },
                            250);
                     },
                     250);
               },
               250);
         },
         250);
  };
  EXPECT_EQ(backend->run(), 0);
  ASSERT_TRUE(typed && foreign && left && closed);
  EXPECT_EQ(typed->answer, "Reel 7");
  EXPECT_EQ(shown_title, L"Korvane Test");
  EXPECT_EQ(shown_message, L"Name the reel?");
  EXPECT_EQ(shown_default, L"reel");
  EXPECT_EQ(foreign->answer, std::nullopt);
  EXPECT_EQ(left->answer, std::nullopt);
  EXPECT_EQ(closed->answer, std::nullopt);
  EXPECT_EQ(host.prompts, (std::vector<std::string>{
                              "console http://127.0.0.1:8000", "console http://127.0.0.1:9000",
                              "console http://127.0.0.1:8000", "console http://127.0.0.1:8000"}));
}

// Tab past the page's last element (Shift+Tab past its first) keeps the keys in the page, also
// where the window holds another tab stop, which the engine's default would give them to.
TEST_F(WebView2Backend, TabLeavingThePageKeepsTheKeysInIt) {
  std::vector<bool> kept;  // whether the page had the keys after each Tab
  host.on_ready = [&] {
    ASSERT_TRUE(open_console(*backend, 20s));
    HWND window = backend->native_window("console")->hwnd;
    CreateWindowExW(0, L"BUTTON", L"Elsewhere", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 40, 20,
                    window, nullptr, nullptr, nullptr);
    ASSERT_TRUE(backend->focus("console"));
    korvane_test::run_posted();
    ASSERT_EQ(korvane_test::focused_controller(), controller.Get());
    controller->tab_out(false);
    backend->add_timer(300ms, [&] {
      kept.push_back(korvane_test::focused_controller() == controller.Get());
      controller->tab_out(true);
      backend->add_timer(300ms, [&] {
        kept.push_back(korvane_test::focused_controller() == controller.Get());
        backend->quit(0);
      });
    });
  };
  EXPECT_EQ(backend->run(), 0);
  EXPECT_EQ(kept, (std::vector<bool>{true, true}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "tab 1 left the page: handled"), 2);
}

TEST(WebView2Engine, KeepsItsDataInTheLocalProfileUnlessTheShellPlacedItElsewhere) {
  Context context;
  context.identity = {"Korvane Test", "1.0", "test.korvane"};
  auto roaming = paths::user_data_directory();
  ASSERT_TRUE(roaming.has_value());
  CoTaskString known;
  ASSERT_TRUE(
      SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, known.put())));
  const std::filesystem::path local =
      std::filesystem::path(known.get()) / "test.korvane" / "WebView2";
  std::wstring shouted = roaming->wstring();
  CharUpperBuffW(shouted.data(), static_cast<DWORD>(shouted.size()));
  const std::filesystem::path elsewhere =
      std::filesystem::temp_directory_path() / "korvane-native-test-engine" / "website-data";
  struct Case {
    const char* name;
    std::filesystem::path data_directory;
    std::filesystem::path engine_folder;
  };
  const Case cases[] = {
      {"the data root in the roaming profile", *roaming / "test.korvane" / "website-data", local},
      {"the roaming profile spelled in capitals",
       std::filesystem::path(shouted) / "test.korvane" / "website-data", local},
      {"no folder given", {}, local},
      {"a folder outside the roaming profile (a test root)", elsewhere, elsewhere},
  };
  for (const auto& [name, data_directory, engine_folder] : cases) {
    std::optional<std::filesystem::path> asked;
    auto engine = make_webview2_engine(context, [&](const std::filesystem::path& user_data,
                                                    EnvironmentReady) { asked = user_data; });
    ASSERT_TRUE(engine->start(WebsiteData{.data_directory = data_directory}).has_value()) << name;
    ASSERT_TRUE(asked.has_value()) << name;
    EXPECT_EQ(asked->lexically_normal(), engine_folder.lexically_normal()) << name;
  }
}

}  // namespace
}  // namespace webshell::win32
