// The WebView2 view on the SDK's test double: what the backend does with the engine's objects,
// events and completions, in a real (message-only) Win32 window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_webview2.h"
#include "policy_cases.h"
#include "shell_page_scripts.h"
#include "test_files.h"
#include "webshell/download_files.h"
#include "webview2_environment.h"
#include "webview2_view.h"

namespace {

using korvane_test::FakeController;
using korvane_test::FakeEnvironment;
using korvane_test::FakeWebView;
using korvane_test::make_fake;
using Microsoft::WRL::ComPtr;
using webshell::AssetResponse;
using webshell::DownloadRequest;
using webshell::NavigationRequest;
using webshell::PermissionKind;
using webshell::Result;
using webshell::win32::WebView2Client;
using webshell::win32::WebView2Options;
using webshell::win32::WebView2View;

constexpr auto kConsole = "http://127.0.0.1:8000";

// Answers the view the way the shell does, with the decisions a test sets.
class Client final : public WebView2Client {
 public:
  std::optional<Result<>> ready;
  struct Call {
    std::string source;
    bool top_frame;
    std::string call;
  };
  std::vector<Call> calls;
  std::vector<std::pair<NavigationRequest::Kind, std::string>> navigations;
  std::vector<bool> gestures;  // one per navigation
  std::vector<std::pair<std::string, std::string>> built_in_requests;
  std::vector<std::string> process_ends;
  int browser_ends = 0;
  std::vector<std::string> download_failures;
  // Set once the view that reports here has gone: any call after that is a use of a freed
  // window.
  bool gone = false;
  bool allow_downloads = true;
  std::optional<std::wstring> save_as;  // the save dialog's answer
  int nonce = 0;

  void web_view_ready(Result<> created) override { ready = created; }
  // The shell's permission check in short: only the console's own origin may call.
  void web_view_call(std::string_view source,
                     bool top_frame,
                     std::string_view call,
                     Answer answer) override {
    calls.push_back({std::string(source), top_frame, std::string(call)});
    if (std::string_view(source).starts_with(std::string(kConsole) + "/")) {
      answer(nlohmann::json{{"answered", std::string(call)}});
    } else {
      answer(
          webshell::fail("the command shell_version is not allowed for window console at "
                         "origin http://127.0.0.1:9000"));
    }
  }
  Result<AssetResponse> web_view_built_in(std::string_view path, std::string_view query) override {
    built_in_requests.emplace_back(path, query);
    if (path == "/broken.html") {
      return webshell::fail("the page could not be read");
    }
    std::string n = "nonce" + std::to_string(++nonce);
    return AssetResponse{
        .status = 200,
        .mime_type = "text/html; charset=utf-8",
        .headers = {{"Content-Security-Policy", "style-src 'nonce-" + n + "'"}},
        .body = "<style nonce=\"" + n + "\"></style>\xC3\xA9",
    };
  }
  bool web_view_navigation(NavigationRequest::Kind kind,
                           std::string_view url,
                           bool user_gesture) override {
    navigations.emplace_back(kind, url);
    gestures.push_back(user_gesture);
    return std::string_view(url).starts_with(kConsole) || url.starts_with("shell://");
  }
  bool web_view_permission(PermissionKind kind, std::string_view origin_url) override {
    return kind == PermissionKind::kNotifications && origin_url.starts_with(kConsole);
  }
  bool web_view_download(const DownloadRequest&) override { return allow_downloads; }
  void web_view_save_path(const DownloadRequest&,
                          std::function<void(std::optional<std::wstring>)> chosen) override {
    chosen(save_as);
  }
  void web_view_download_failed(const DownloadRequest&, const std::string& message) override {
    EXPECT_FALSE(gone) << "a download reported to a window that has gone: " << message;
    download_failures.push_back(message);
  }
  void web_view_process_ended(const std::string& reason) override {
    process_ends.push_back(reason);
  }
  void web_view_browser_ended() override { ++browser_ends; }
  // The shell's prompt() in short: only the console's own origin is shown the operator, who
  // answers from the loop later.
  std::vector<std::string> prompts;  // "<source> <message> [<given>]", in order
  std::string typed = "Reel 7";
  void web_view_prompt(std::string_view source,
                       std::string message,
                       std::string given,
                       std::function<void(std::optional<std::string>)> answer) override {
    prompts.push_back(std::string(source) + " " + message + " [" + given + "]");
    bool shown = std::string_view(source).starts_with(std::string(kConsole) + "/");
    korvane_test::post_later([answer, shown, text = typed] {
      answer(shown ? std::optional<std::string>(text) : std::nullopt);
    });
  }
  int commits = 0;
  std::vector<std::string> responsiveness;  // "unresponsive" or "responsive", in order
  void web_view_page_committed() override { ++commits; }
  void web_view_unresponsive() override { responsiveness.emplace_back("unresponsive"); }
  void web_view_responsive() override { responsiveness.emplace_back("responsive"); }
};

class WebView2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane_test::unmodelled_calls().clear();
    korvane_test::reset_runtime();
    // A real window for the controller's parent; message-only, so no display is needed.
    window_ = CreateWindowExW(0, L"STATIC", L"test", 0, 0, 0, 800, 600, HWND_MESSAGE, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(window_, nullptr) << GetLastError();
    environment_ = make_fake<FakeEnvironment>();
    controller_ = make_fake<FakeController>(make_fake<FakeWebView>());
    environment_->next = controller_;
    korvane_test::model_shell_page_scripts();
  }
  void TearDown() override {
    view_.reset();
    // What the engine still had to deliver runs, and finds the view gone.
    korvane_test::run_posted();
    controller_.Reset();
    environment_.Reset();
    DestroyWindow(window_);
    // Everything the view took from the engine was given back, and nothing was freed early.
    EXPECT_EQ(korvane_test::live_fakes(), 0);
    EXPECT_EQ(korvane_test::unmodelled_calls(), std::vector<std::string>{});
  }
  // Makes the view and lets the engine complete its controller.
  FakeWebView& open(WebView2Options options = {}) {
    if (options.url.empty()) {
      options.url = std::string(kConsole) + "/";
    }
    options.label = "console";
    view_ = std::make_unique<WebView2View>(environment_.Get(), window_, options, client_);
    korvane_test::run_posted();
    EXPECT_TRUE(client_.ready.has_value() && client_.ready->has_value());
    return *controller_->view.Get();
  }
  static nlohmann::json last(const std::vector<std::string>& posted) {
    return posted.empty() ? nlohmann::json() : nlohmann::json::parse(posted.back());
  }

  HWND window_ = nullptr;
  ComPtr<FakeEnvironment> environment_;
  ComPtr<FakeController> controller_;
  Client client_;
  std::unique_ptr<WebView2View> view_;
};

TEST_F(WebView2Test, ConfiguresTheViewBeforeItsFirstPage) {
  WebView2Options options{.url = std::string(kConsole) + "/",
                          .document_scripts = {"first();", "second();"},
                          .zoom = 1.25};
  FakeWebView& page = open(options);
  EXPECT_EQ(page.settings->values["zoom"], FALSE);
  EXPECT_EQ(page.settings->values["devtools"], FALSE);
  EXPECT_EQ(page.settings->values["dialogs"], FALSE);
  EXPECT_EQ(controller_->zoom, 1.25);
  EXPECT_TRUE(controller_->visible);
  EXPECT_EQ(page.scripts,
            (std::vector<std::string>{"first();", "second();",
                                      std::string(webshell::win32::webview2_print_refusal_script()),
                                      std::string(webshell::win32::webview2_prompt_script())}));
  EXPECT_EQ(page.filters, std::vector<std::string>{"shell://localhost/*"});
  EXPECT_EQ(page.source, std::string(kConsole) + "/");
  EXPECT_EQ(view_->url().value_or(""), std::string(kConsole) + "/");
  EXPECT_FALSE(view_->open_devtools().has_value());
  EXPECT_EQ(page.devtools_opened, 0);
}

TEST_F(WebView2Test, PageStorageIsClearedBeforeTheFirstPage) {
  std::vector<std::string> log;
  korvane_test::runtime().log = [&](const std::string& line) { log.push_back(line); };
  FakeWebView& page = open({.forget_page_storage = true});
  EXPECT_EQ(page.profile->cleared, std::vector<COREWEBVIEW2_BROWSING_DATA_KINDS>{
                                       COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_DOM_STORAGE});
  std::vector<std::string> expected{"cleared 1 32", "navigate 1 " + std::string(kConsole) + "/"};
  std::erase_if(log, [](const std::string& line) {
    return !line.starts_with("cleared") && !line.starts_with("navigate");
  });
  EXPECT_EQ(log, expected);
  korvane_test::runtime().log = nullptr;
}

TEST_F(WebView2Test, DevtoolsOnlyWhenAskedFor) {
  FakeWebView& page = open({.devtools = true});
  EXPECT_EQ(page.settings->values["devtools"], TRUE);
  EXPECT_TRUE(view_->open_devtools().has_value());
  EXPECT_EQ(page.devtools_opened, 1);
}

TEST_F(WebView2Test, ACreationFailureIsReportedAndTheViewStaysUnusable) {
  environment_->creation_result = E_ACCESSDENIED;
  view_ = std::make_unique<WebView2View>(environment_.Get(), window_,
                                         WebView2Options{.url = kConsole}, client_);
  korvane_test::run_posted();
  ASSERT_TRUE(client_.ready.has_value());
  ASSERT_FALSE(client_.ready->has_value());
  EXPECT_NE(client_.ready->error().message.find("0x80070005"), std::string::npos);
  EXPECT_FALSE(view_->navigate(kConsole).has_value());
}

TEST_F(WebView2Test, ACompletionAfterTheWindowWentDoesNothing) {
  view_ = std::make_unique<WebView2View>(environment_.Get(), window_,
                                         WebView2Options{.url = kConsole}, client_);
  view_.reset();
  korvane_test::run_posted();
  EXPECT_FALSE(client_.ready.has_value());
  EXPECT_EQ(controller_->view->scripts.size(), 0u);
}

TEST_F(WebView2Test, BridgeCallsCarryTheEnginesSourceAndAreAnsweredWhereTheyCameFrom) {
  FakeWebView& page = open();
  page.post_from_page(R"({"id":1,"call":"{\"command\":\"shell_version\"}"})");
  ASSERT_EQ(client_.calls.size(), 1u);
  EXPECT_EQ(client_.calls[0].source, std::string(kConsole) + "/");
  EXPECT_TRUE(client_.calls[0].top_frame);
  auto answer = last(page.posted);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["value"]["answered"], R"({"command":"shell_version"})");

  // A frame of another port claims the console's origin in its message: the engine's source
  // is what counts, and the refusal goes back to that frame, not to the page.
  auto& frame = page.create_frame("http://127.0.0.1:9000/embed.html");
  frame.post_from_page(
      R"({"id":7,"origin":"http://127.0.0.1:8000","call":"{\"command\":\"shell_version\"}"})");
  ASSERT_EQ(client_.calls.size(), 2u);
  EXPECT_EQ(client_.calls[1].source, "http://127.0.0.1:9000/embed.html");
  EXPECT_FALSE(client_.calls[1].top_frame);
  auto refusal = last(frame.posted);
  EXPECT_EQ(refusal["id"], 7);
  EXPECT_EQ(refusal["ok"], false);
  EXPECT_EQ(refusal["error"],
            "the command shell_version is not allowed for window console at origin "
            "http://127.0.0.1:9000");
  EXPECT_EQ(page.posted.size(), 1u);

  // A frame that is gone is no longer listened to.
  frame.destroy();
  EXPECT_EQ(frame.message_received.size(), 0u);
}

TEST_F(WebView2Test, MalformedBridgeMessages) {
  FakeWebView& page = open();
  // Without an id nothing can be answered; with one, the page hears why.
  for (const char* unanswerable : {"not json", "[1,2]", R"({"call":"x"})", R"({"id":"1"})"}) {
    page.post_from_page(unanswerable);
  }
  EXPECT_TRUE(page.posted.empty());
  page.post_from_page(R"({"id":3,"call":42})");
  auto answer = last(page.posted);
  EXPECT_EQ(answer["id"], 3);
  EXPECT_EQ(answer["error"], "the shell received a malformed call");
  EXPECT_TRUE(client_.calls.empty());
}

TEST_F(WebView2Test, BuiltInPagesAreServedWithTheShellsBytesAndAFreshNonceEachTime) {
  FakeWebView& page = open();
  auto first = page.request("shell://localhost/startup-error.html?reason=x%20y#top");
  auto second = page.request("shell://localhost/startup-error.html?reason=x%20y");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(client_.built_in_requests[0],
            (std::pair<std::string, std::string>{"/startup-error.html", "reason=x%20y"}));
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->reason, "OK");
  EXPECT_EQ(first->headers,
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Security-Policy: style-src 'nonce-nonce1'");
  EXPECT_EQ(first->body, "<style nonce=\"nonce1\"></style>\xC3\xA9");
  EXPECT_NE(second->headers, first->headers);
  EXPECT_NE(second->body.find("nonce2"), std::string::npos);

  auto root = page.request("shell://localhost/");
  ASSERT_TRUE(root);
  EXPECT_EQ(client_.built_in_requests.back().first, "/");

  auto broken = page.request("shell://localhost/broken.html");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "the page could not be read");

  // Other origins are the network's, never the shell's table.
  EXPECT_FALSE(page.request("http://127.0.0.1:8000/index.html"));
}

TEST_F(WebView2Test, ZoomReachesTheController) {
  open();
  ASSERT_TRUE(view_->set_zoom(1.1).has_value());
  ASSERT_TRUE(view_->set_zoom(0.9).has_value());
  EXPECT_EQ(controller_->zoom_steps, (std::vector<double>{1.0, 1.1, 0.9}));
}

TEST_F(WebView2Test, NavigationsAreJudgedBeforeAnythingIsFetched) {
  FakeWebView& page = open();
  page.Navigate(L"https://example.com/elsewhere");
  korvane_test::run_posted();
  EXPECT_EQ(page.source, std::string(kConsole) + "/");
  auto& frame = page.create_frame(std::string(kConsole) + "/frame.html");
  EXPECT_FALSE(frame.navigate("https://example.com/in-a-frame", true));
  EXPECT_TRUE(frame.navigate(std::string(kConsole) + "/other.html"));
  EXPECT_FALSE(page.follow("https://example.com/clicked", true));
  using Kind = NavigationRequest::Kind;
  EXPECT_EQ(client_.navigations, (std::vector<std::pair<Kind, std::string>>{
                                     {Kind::kFollow, std::string(kConsole) + "/"},
                                     {Kind::kFollow, "https://example.com/elsewhere"},
                                     {Kind::kFollow, "https://example.com/in-a-frame"},
                                     {Kind::kFollow, std::string(kConsole) + "/other.html"},
                                     {Kind::kFollow, "https://example.com/clicked"}}));
  // The engine says which ones a click started: the shell hands only those to the browser.
  EXPECT_EQ(client_.gestures, (std::vector<bool>{false, false, true, false, true}));
}

TEST_F(WebView2Test, FramesOfFramesAreJudgedLikeTheTopPagesOwn) {
  FakeWebView& page = open();
  auto& first = page.create_frame(std::string(kConsole) + "/frame.html");
  auto& second = first.create_frame(std::string(kConsole) + "/nested.html");
  auto& third = second.create_frame(std::string(kConsole) + "/deeper.html");
  using Kind = NavigationRequest::Kind;
  for (auto* frame : {&first, &second, &third}) {
    client_.navigations.clear();
    // Refused before anything is fetched, a click included; the service's own page allowed.
    EXPECT_FALSE(frame->navigate("https://example.com/away", true)) << frame->source;
    EXPECT_TRUE(frame->navigate(std::string(kConsole) + "/next.html")) << frame->source;
    // Each navigation is judged once: a refused click is handed elsewhere only once.
    EXPECT_EQ(client_.navigations, (std::vector<std::pair<Kind, std::string>>{
                                       {Kind::kFollow, "https://example.com/away"},
                                       {Kind::kFollow, std::string(kConsole) + "/next.html"}}));
    EXPECT_TRUE(client_.gestures[client_.gestures.size() - 2]);
  }
  // A call from a frame of a frame carries that frame's own source and is answered there.
  second.source = "http://127.0.0.1:9000/embed.html";
  second.post_from_page(R"({"id":4,"call":"{\"command\":\"shell_version\"}"})");
  ASSERT_EQ(client_.calls.size(), 1u);
  EXPECT_EQ(client_.calls[0].source, "http://127.0.0.1:9000/embed.html");
  EXPECT_FALSE(client_.calls[0].top_frame);
  EXPECT_EQ(last(second.posted)["ok"], false);
  EXPECT_TRUE(first.posted.empty());
  // Frames that are gone, with their own frames, are no longer listened to.
  first.destroy();
  EXPECT_EQ(second.message_received.size(), 0u);
  EXPECT_EQ(third.message_received.size(), 0u);
}

TEST_F(WebView2Test, ARuntimeWithoutNestedFrameEventsStillJudgesTheFirstLevel) {
  // Build 2849 predates ICoreWebView2Frame7: the runtime reports no frame of a frame, so the
  // shell cannot judge one; the frames it does report are judged as before.
  korvane_test::runtime().version = "130.0.2849.39";
  FakeWebView& page = open();
  auto& first = page.create_frame(std::string(kConsole) + "/frame.html");
  EXPECT_FALSE(first.navigate("https://example.com/away", true));
  auto& second = first.create_frame(std::string(kConsole) + "/nested.html");
  client_.navigations.clear();
  EXPECT_TRUE(second.navigate("https://example.com/unseen"));
  EXPECT_TRUE(client_.navigations.empty());
  EXPECT_EQ(second.message_received.size(), 0u);
}

TEST_F(WebView2Test, NewWindowsNeverOpenInTheEngine) {
  FakeWebView& page = open();
  // Refused: the shell's policy hands it elsewhere; the window stays where it was.
  EXPECT_TRUE(page.open_window("https://example.com/", true));
  EXPECT_EQ(page.source, std::string(kConsole) + "/");
  EXPECT_EQ(client_.navigations.back(),
            (std::pair{NavigationRequest::Kind::kNewWindow, std::string("https://example.com/")}));
  EXPECT_TRUE(client_.gestures.back());
  // Allowed: shown in the requesting window.
  EXPECT_TRUE(page.open_window(std::string(kConsole) + "/review"));
  korvane_test::run_posted();
  EXPECT_EQ(page.source, std::string(kConsole) + "/review");
}

TEST_F(WebView2Test, PermissionsAndScriptDialogs) {
  FakeWebView& page = open();
  bool saved = true;
  EXPECT_EQ(page.ask_permission(COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, kConsole, &saved),
            COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  // Asked again next run, never remembered in the profile.
  EXPECT_FALSE(saved);
  EXPECT_EQ(page.ask_permission(COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "https://a.example"),
            COREWEBVIEW2_PERMISSION_STATE_DENY);
  EXPECT_EQ(page.ask_permission(COREWEBVIEW2_PERMISSION_KIND_CAMERA, kConsole),
            COREWEBVIEW2_PERMISSION_STATE_DENY);
  // The layer's answers, in the engine's terms: accepting closes an alert and leaves the page
  // for a leave-page guard; not accepting reads false or null. A prompt that no frame's word
  // vouches for (here: none at all) is not shown.
  for (const auto& [name, kind, answer] : korvane::testing::kScriptDialogCases) {
    const COREWEBVIEW2_SCRIPT_DIALOG_KIND engine_kind =
        kind == webshell::ScriptDialogKind::kAlert    ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT
        : kind == webshell::ScriptDialogKind::kPrompt ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT
        : kind == webshell::ScriptDialogKind::kBeforeUnload
            ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD
            : COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM;
    bool accepted = answer == webshell::ScriptDialogAnswer::kClose ||
                    answer == webshell::ScriptDialogAnswer::kLeave;
    EXPECT_EQ(page.open_dialog(engine_kind), accepted) << name;
  }
}

// Pumps the loop until the page's prompt() has its outcome, for up to 3 s.
bool settle(const korvane_test::FakePromptOutcome& outcome) {
  for (int turn = 0; turn < 150 && !outcome.settled; ++turn) {
    korvane_test::run_posted();
    if (!outcome.settled) {
      Sleep(20);
    }
  }
  return outcome.settled;
}

// A page's prompt() reaches the shell with the source of the frame whose word came with its
// token, in whichever order the engine delivers the two, and reads what the shell answers; one
// that no frame's word vouches for reads null without the shell being asked. Either way the
// engine's deferral is completed and nothing is said after it.
TEST_F(WebView2Test, APromptIsAskedForTheFrameWhoseWordCameWithIt) {
  using korvane_test::MessageOrder;
  const std::string console = std::string(kConsole) + "/";
  struct Case {
    const char* name;
    const char* frame;  // nullptr: the top page
    MessageOrder order;
    std::string asked;  // what the shell was asked; empty: nothing
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"the console's page, its word first", nullptr, MessageOrder::kBeforeDialog,
       console + " Name the reel? [reel]", "Reel 7"},
      {"the console's page, its word after the dialog", nullptr, MessageOrder::kAfterDialog,
       console + " Name the reel? [reel]", "Reel 7"},
      {"a frame of the console's own", "http://127.0.0.1:8000/frame.html",
       MessageOrder::kAfterDialog, "http://127.0.0.1:8000/frame.html Name the reel? [reel]",
       "Reel 7"},
      {"a frame of another origin, shown by the console", "http://127.0.0.1:9000/embed.html",
       MessageOrder::kBeforeDialog, "http://127.0.0.1:9000/embed.html Name the reel? [reel]",
       std::nullopt},
      {"a word that never comes", nullptr, MessageOrder::kNever, "", std::nullopt},
      {"a new empty frame, where the script does not run", "about:blank",
       MessageOrder::kBeforeDialog, "", std::nullopt},
  };
  std::vector<std::string> log;
  korvane_test::runtime().log = [&](const std::string& line) { log.push_back(line); };
  FakeWebView& page = open({.prompt_wait = std::chrono::milliseconds(300)});
  for (const auto& [name, frame, order, asked, answer] : cases) {
    client_.prompts.clear();
    korvane_test::FakeFrame* asking = frame != nullptr ? &page.create_frame(frame) : nullptr;
    auto outcome = page.prompt(asking, "Name the reel?", "reel", order);
    ASSERT_TRUE(settle(*outcome)) << name << ": the page was left waiting";
    EXPECT_EQ(outcome->answer, answer) << name;
    EXPECT_EQ(client_.prompts,
              asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{asked})
        << name;
  }
  korvane_test::run_posted();
  korvane_test::runtime().log = nullptr;
  for (const auto& line : log) {
    EXPECT_FALSE(line.starts_with("unsafe")) << line;
  }
}

// The token is the frame's only claim, and it counts only as heard through a frame's own way to
// the shell: a token nobody sent, or one two frames sent, reads null unasked; a word that says
// where it comes from is heard from where the engine says it came.
TEST_F(WebView2Test, APromptsTokenCountsOnlyForTheOneFrameThatSentIt) {
  using korvane_test::MessageOrder;
  FakeWebView& page = open({.prompt_wait = std::chrono::milliseconds(300)});
  auto& console = page.create_frame(std::string(kConsole) + "/frame.html");
  auto& foreign = page.create_frame("http://127.0.0.1:9000/embed.html");
  // A frame the shell's script did not run in calls the engine's prompt itself, with a token it
  // chose; the words are sent by hand below.
  auto& bare = page.create_frame("about:blank");
  struct Case {
    const char* name;
    char digit;  // the token's, a new one each time
    std::vector<korvane_test::FakeFrame*> senders;
    const char* claim;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"sent by nobody", '1', {}, "", {}},
      {"sent by the console's frame and another's", '2', {&console, &foreign}, "", {}},
      {"sent by another's frame and the console's", '3', {&foreign, &console}, "", {}},
      {"sent by another frame that names the console's origin",
       '4',
       {&foreign},
       R"(,"origin":"http://127.0.0.1:8000")",
       {"http://127.0.0.1:9000/embed.html Name the reel? []"}},
  };
  for (const auto& [name, digit, senders, claim, asked] : cases) {
    client_.prompts.clear();
    const std::string token(webshell::PromptWords::kTokenLength, digit);
    for (auto* sender : senders) {
      sender->post_from_page(std::string(R"({"prompt":")") + token + R"(")" + claim + "}");
    }
    auto outcome = page.prompt(&bare, token + "Name the reel?", "", MessageOrder::kNever);
    ASSERT_TRUE(settle(*outcome)) << name;
    EXPECT_EQ(outcome->answer, std::nullopt) << name;
    EXPECT_EQ(client_.prompts, asked) << name;
  }
}

// The engine waits on the deferral: the page that asked going (a new document) or the window
// closing while the word is awaited lets it go on at once, reading null.
TEST_F(WebView2Test, APromptWaitingForItsWordReadsNullWhenItsPageOrWindowGoes) {
  using korvane_test::MessageOrder;
  FakeWebView& page = open({.prompt_wait = std::chrono::seconds(30)});
  const std::pair<const char*, std::function<void()>> goings[] = {
      {"a new document", [&] { page.commit(); }},
      {"the window closing", [&] { view_.reset(); }},
  };
  for (const auto& [name, go] : goings) {
    auto waiting = page.prompt(nullptr, "Name the reel?", "", MessageOrder::kNever);
    korvane_test::run_posted();
    EXPECT_FALSE(waiting->settled) << name;
    go();
    EXPECT_TRUE(waiting->settled) << name;
    EXPECT_EQ(waiting->answer, std::nullopt) << name;
  }
  EXPECT_TRUE(client_.prompts.empty());
}

TEST_F(WebView2Test, ANotificationIsShownOnlyWhereThePolicyAllowsNotifications) {
  struct Case {
    const char* name;
    const char* runtime;
    std::string sender;
    bool shown;   // by the engine's own notification UI
    bool closed;  // reported closed to the page
  };
  const Case cases[] = {
      {"the console's own origin", "155.0.4314.35", std::string(kConsole) + "/", true, false},
      {"another origin", "155.0.4314.35", "https://a.example/", false, true},
      // Before ICoreWebView2_24 the engine shows what the permission answer let through.
      {"another origin on a runtime without the event", "127.0.2651.74", "https://a.example/", true,
       false},
  };
  for (const auto& [name, version, sender, shown, closed] : cases) {
    korvane_test::reset_runtime();
    korvane_test::runtime().version = version;
    environment_->next = controller_ = make_fake<FakeController>(make_fake<FakeWebView>());
    FakeWebView& page = open();
    bool reported_closed = false;
    EXPECT_EQ(page.notify(sender, &reported_closed), shown) << name;
    EXPECT_EQ(reported_closed, closed) << name;
    view_.reset();
    korvane_test::run_posted();
  }
}

TEST_F(WebView2Test, AFailedPageProcessIsReportedOnce) {
  FakeWebView& page = open();
  // A child frame's process, and a page that is only busy: the page goes on, nothing reloads.
  page.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED);
  page.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  EXPECT_TRUE(client_.process_ends.empty());
  page.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  EXPECT_EQ(client_.process_ends, std::vector<std::string>{"the page process ended"});
  // The shell's recovery reloads through the same view.
  ASSERT_TRUE(view_->navigate(std::string(kConsole) + "/").has_value());
  EXPECT_EQ(page.source, std::string(kConsole) + "/");
}

// The shell releases what a page made when the next document commits: told for every new
// document (a refused navigation makes none), never for a change within the document.
TEST_F(WebView2Test, ANewDocumentIsToldAndAChangeWithinTheDocumentIsNot) {
  FakeWebView& page = open();
  EXPECT_EQ(client_.commits, 1);
  page.change_within_document(std::string(kConsole) + "/#/review");
  EXPECT_EQ(client_.commits, 1);
  ASSERT_TRUE(view_->navigate(std::string(kConsole) + "/").has_value());
  korvane_test::run_posted();
  EXPECT_EQ(client_.commits, 2);
  EXPECT_FALSE(page.follow("https://example.com/terms", true));
  EXPECT_TRUE(page.follow(std::string(kConsole) + "/library", true));
  EXPECT_EQ(client_.commits, 3);
}

// No frame, the console's own included, gets the engine's credential box or its print dialog.
TEST_F(WebView2Test, AuthenticationIsRefusedAndPrintDoesNothingInEveryFrame) {
  FakeWebView& page = open();
  for (const char* url : {"http://127.0.0.1:8000/private", "http://127.0.0.1:9000/frame",
                          "https://example.com/login"}) {
    EXPECT_TRUE(page.authenticate(url)) << url;
  }
  // The print refusal runs in every document before the page's own scripts, the bridge's too.
  ASSERT_FALSE(page.scripts.empty());
  EXPECT_EQ(std::count(page.scripts.begin(), page.scripts.end(),
                       std::string(webshell::win32::webview2_print_refusal_script())),
            1);
  const std::string refusal(webshell::win32::webview2_print_refusal_script());
  EXPECT_NE(refusal.find("\"print\""), std::string::npos);
  EXPECT_NE(refusal.find("configurable: false"), std::string::npos);

  // Without the shell's handler the double shows the box, which a test counts as a failure.
  auto bare = make_fake<FakeWebView>();
  std::vector<std::string> lines;
  korvane_test::runtime().log = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_FALSE(bare->authenticate("http://127.0.0.1:9000/frame"));
  korvane_test::runtime().log = nullptr;
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("unsafe: "); }),
            lines.end());
}

// The engine says a page does not answer again and again, and never that it answers: a script
// sent to the page finds out, once, however often the engine repeats itself.
TEST_F(WebView2Test, APageThatStopsAnsweringIsToldUntilAScriptRunsInItAgain) {
  FakeWebView& page = open();
  page.hang();
  korvane_test::run_posted();
  page.report_hang();
  page.report_hang();
  korvane_test::run_posted();
  EXPECT_EQ(client_.responsiveness,
            (std::vector<std::string>{"unresponsive", "unresponsive", "unresponsive"}));
  EXPECT_EQ(page.held_scripts.size(), 1u);
  page.answer_again();
  korvane_test::run_posted();
  EXPECT_EQ(client_.responsiveness.back(), "responsive");
  EXPECT_TRUE(client_.process_ends.empty());

  // Hung again and then ended: no answer comes from the ended page.
  client_.responsiveness.clear();
  page.hang();
  korvane_test::run_posted();
  page.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  page.answer_again();
  korvane_test::run_posted();
  EXPECT_EQ(client_.responsiveness, std::vector<std::string>{"unresponsive"});
  EXPECT_EQ(client_.process_ends, std::vector<std::string>{"the page process ended"});
}

TEST_F(WebView2Test, TheBrowserProcessEndingClosesTheViewAndIsNoPageCrash) {
  FakeWebView& page = open();
  ASSERT_TRUE(view_->navigate(std::string(kConsole) + "/review").has_value());
  korvane_test::run_posted();
  environment_->end_browser_process();
  // Told from the loop, not inside the call that ended it.
  EXPECT_EQ(client_.browser_ends, 0);
  korvane_test::run_posted();
  EXPECT_EQ(client_.browser_ends, 1);
  EXPECT_TRUE(client_.process_ends.empty());
  // The view is closed for good; where it was is known for the one that replaces it.
  EXPECT_FALSE(view_->navigate(kConsole).has_value());
  EXPECT_NE(view_->navigate(kConsole).error().message.find("0x8007139F"), std::string::npos);
  EXPECT_EQ(view_->last_address(), std::string(kConsole) + "/review");
  EXPECT_TRUE(page.closed);
  // Nothing more is made from the dead environment.
  client_.ready.reset();
  WebView2View another(environment_.Get(), window_, WebView2Options{.url = kConsole}, client_);
  korvane_test::run_posted();
  ASSERT_TRUE(client_.ready.has_value());
  EXPECT_FALSE(client_.ready->has_value());
}

TEST_F(WebView2Test, CreationsCompleteOnALaterTurnAndCanBeHeldOrFailed) {
  struct Case {
    bool hold;
    HRESULT result;
    const char* words;  // in the failure's sentence; null: it succeeds
  };
  const Case cases[] = {
      {false, S_OK, nullptr},
      {true, S_OK, nullptr},
      {false, HRESULT_FROM_WIN32(ERROR_INVALID_STATE), "in use by another program"},
      {true, E_ACCESSDENIED, "access to its data folder was denied (0x80070005"},
  };
  for (const auto& [hold, result, words] : cases) {
    korvane_test::reset_runtime();
    korvane_test::runtime().hold_controllers = hold;
    korvane_test::runtime().controller_result = result;
    client_.ready.reset();
    environment_->next = make_fake<FakeController>(make_fake<FakeWebView>());
    view_ = std::make_unique<WebView2View>(environment_.Get(), window_,
                                           WebView2Options{.url = kConsole}, client_);
    EXPECT_FALSE(client_.ready.has_value()) << "completed inside the call";
    korvane_test::run_posted();
    if (hold) {
      EXPECT_FALSE(client_.ready.has_value()) << "a held creation completed";
      korvane_test::runtime().release_held();
      korvane_test::run_posted();
    }
    ASSERT_TRUE(client_.ready.has_value());
    if (words == nullptr) {
      EXPECT_TRUE(client_.ready->has_value());
    } else {
      ASSERT_FALSE(client_.ready->has_value());
      EXPECT_NE(client_.ready->error().message.find(words), std::string::npos)
          << client_.ready->error().message;
    }
    view_.reset();
  }
}

TEST_F(WebView2Test, TheEnginesOwnExtrasAreOff) {
  FakeWebView& page = open();
  for (const char* name : {"autofill", "passwords", "pinch", "swipe", "reputation"}) {
    EXPECT_EQ(page.settings->values[name], FALSE) << name;
  }
}

TEST_F(WebView2Test, ARuntimeOlderThanAnInterfaceDoesNotAnswerForIt) {
  // A runtime of build 1100 lacks ICoreWebView2_11 (the context menu): the view says why it
  // cannot be used rather than run without the shell's menu rules.
  korvane_test::runtime().version = "97.0.1100.0";
  view_ = std::make_unique<WebView2View>(environment_.Get(), window_,
                                         WebView2Options{.url = kConsole}, client_);
  korvane_test::run_posted();
  ASSERT_TRUE(client_.ready.has_value());
  EXPECT_FALSE(client_.ready->has_value());
}

TEST_F(WebView2Test, TheContextMenuKeepsWhatWorksInAWindowOnOneService) {
  FakeWebView& page = open();
  struct Case {
    std::vector<std::string> offered;
    std::vector<std::string> shown;  // empty: no menu at all
  };
  const Case cases[] = {
      {{"back", "forward", "reload", "-", "openLinkInNewWindow", "copyLinkLocation", "-", "-",
        "saveImageAs", "-", "inspectElement"},
       {"reload", "-", "inspectElement"}},
      {{"-", "undo", "redo", "-", "cut", "copy", "paste", "pasteAndMatchStyle", "-", "selectAll",
        "-", "spellCheck"},
       {"undo", "redo", "-", "cut", "copy", "paste", "pasteAndMatchStyle", "-", "selectAll"}},
      {{"saveImageAs", "-", "print", "share"}, {}},
  };
  for (const auto& [offered, shown] : cases) {
    auto menu = page.open_context_menu(offered);
    EXPECT_EQ(menu.shown, shown);
    EXPECT_EQ(menu.handled, shown.empty());
  }
}

class WebView2DownloadTest : public WebView2Test {
 protected:
  void SetUp() override {
    WebView2Test::SetUp();
    target_ = dir_.path() / "report.txt";
    korvane::testing::write_file(target_, "old");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }
  korvane::testing::TempDir dir_;
  std::filesystem::path target_;
};

TEST_F(WebView2DownloadTest, RefusedOrCancelledLeavesTheFileAlone) {
  FakeWebView& page = open();
  client_.allow_downloads = false;
  auto refused = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  EXPECT_TRUE(refused->cancelled);
  client_.allow_downloads = true;
  client_.save_as.reset();
  auto cancelled = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  EXPECT_TRUE(cancelled->cancelled);
  korvane_test::run_posted();
  EXPECT_FALSE(cancelled->deferred);
  EXPECT_EQ(korvane::testing::read_file(target_), "old");
}

TEST_F(WebView2DownloadTest, TheFileIsReplacedOnlyByACompleteDownload) {
  FakeWebView& page = open();
  client_.save_as = target_.wstring();  // the save dialog confirmed replacing it
  auto download = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  EXPECT_FALSE(download->cancelled);
  EXPECT_TRUE(download->handled);
  korvane_test::run_posted();
  EXPECT_FALSE(download->deferred);
  EXPECT_NE(download->result_path, target_.wstring());
  download->interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED, "par");
  EXPECT_EQ(korvane::testing::read_file(target_), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(client_.download_failures, std::vector<std::string>{"the download was interrupted"});

  auto again = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  again->complete("new");
  EXPECT_EQ(korvane::testing::read_file(target_), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"report.txt"});

  auto cancelled = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  cancelled->interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED, "");
  EXPECT_EQ(client_.download_failures.size(), 1u);
  EXPECT_EQ(korvane::testing::read_file(target_), "new");
}

TEST_F(WebView2DownloadTest, ADownloadOutlivingItsWindowTellsNoFreedWindow) {
  FakeWebView& page = open();
  client_.save_as = target_.wstring();
  auto finished = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  auto interrupted = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  korvane_test::run_posted();
  // The window closes while both run; the engine finishes them afterwards.
  view_.reset();
  client_.gone = true;
  finished->complete("new");
  interrupted->interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED, "par");
  EXPECT_EQ(korvane::testing::read_file(target_), "new");
  EXPECT_TRUE(client_.download_failures.empty());
}

TEST_F(WebView2DownloadTest, AFinishedDownloadThatCannotBeMovedIsKeptAndNamed) {
  FakeWebView& page = open();
  client_.save_as = target_.wstring();
  auto download = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  korvane_test::run_posted();
  // Another program holds the saved file open without letting it be replaced, past the retries.
  HANDLE held = CreateFileW(target_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  download->complete("whole");
  CloseHandle(held);
  EXPECT_EQ(korvane::testing::read_file(target_), "old");
  ASSERT_EQ(client_.download_failures.size(), 1u);
  const std::string& message = client_.download_failures[0];
  std::filesystem::path kept(download->result_path);
  EXPECT_NE(message.find("the downloaded data is kept as " + kept.string()), std::string::npos)
      << message;
  EXPECT_EQ(korvane::testing::read_file(kept), "whole");

  // Held only for a moment (a scanner looking at the new file): the move is tried again.
  auto again = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  korvane_test::run_posted();
  held = CreateFileW(target_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    Sleep(250);
    CloseHandle(held);
  });
  again->complete("newer");
  release.join();
  EXPECT_EQ(korvane::testing::read_file(target_), "newer");
  EXPECT_EQ(client_.download_failures.size(), 1u);
  std::filesystem::remove(kept);
}

TEST_F(WebView2DownloadTest, TheLongestNameTheUserMaySaveGetsItsDownload) {
  FakeWebView& page = open();
  std::filesystem::path longest = dir_.path() / std::string(webshell::kMaxFileNameBytes, 'a');
  client_.save_as = longest.wstring();
  auto download = page.start_download("http://127.0.0.1:8000/r.txt", L"C:\\Downloads\\r.txt");
  korvane_test::run_posted();
  EXPECT_LE(std::filesystem::path(download->result_path).filename().wstring().size(),
            webshell::kMaxFileNameBytes);
  download->complete("whole");
  EXPECT_EQ(korvane::testing::read_file(longest), "whole");
  EXPECT_TRUE(client_.download_failures.empty());
}

// At the shell's exit every download under way is cancelled and its temporary file goes, also
// when the engine does not answer; a finished download and the user's file stay as they are.
TEST_F(WebView2DownloadTest, DownloadsUnderWayAtExitAreCancelledAndLeaveNothingPartial) {
  FakeWebView& page = open();
  client_.save_as = target_.wstring();
  auto answering = page.start_download("http://127.0.0.1:8000/a.txt", L"C:\\Downloads\\a.txt");
  auto stalled = page.start_download("http://127.0.0.1:8000/b.txt", L"C:\\Downloads\\b.txt");
  korvane_test::run_posted();
  answering->write("par");
  stalled->write("tial");
  // What the engine writes beside the file it was given goes too.
  std::filesystem::path beside(stalled->result_path);
  beside += ".crdownload";
  std::ofstream(beside) << "tial";
  stalled->stalled = true;
  EXPECT_GT(names().size(), 1u);

  webshell::win32::cancel_unfinished_downloads();
  EXPECT_EQ(answering->cancels, 1);
  EXPECT_EQ(stalled->cancels, 1);
  EXPECT_EQ(names(), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(korvane::testing::read_file(target_), "old");
  EXPECT_TRUE(client_.download_failures.empty());

  // Nothing is left to cancel at a second exit, and a finished download is not touched.
  auto finished = page.start_download("http://127.0.0.1:8000/c.txt", L"C:\\Downloads\\c.txt");
  korvane_test::run_posted();
  finished->complete("whole");
  webshell::win32::cancel_unfinished_downloads();
  EXPECT_EQ(finished->cancels, 0);
  EXPECT_EQ(korvane::testing::read_file(target_), "whole");
}

TEST(WebView2Environment, OptionsRegisterTheBuiltInSchemeForNoOtherOrigin) {
  auto options = webshell::win32::make_environment_options();
  ComPtr<ICoreWebView2EnvironmentOptions4> options4;
  ASSERT_TRUE(SUCCEEDED(
      webshell::win32::query(options.Get(), IID_ICoreWebView2EnvironmentOptions4, options4)));
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
  ASSERT_TRUE(SUCCEEDED(options4->GetCustomSchemeRegistrations(&count, &schemes)));
  ASSERT_EQ(count, 1u);
  auto scheme = webshell::win32::adopt(schemes[0]);
  CoTaskMemFree(schemes);
  LPWSTR name = nullptr;
  ASSERT_TRUE(SUCCEEDED(scheme->get_SchemeName(&name)));
  EXPECT_EQ(std::wstring(name), L"shell");
  CoTaskMemFree(name);
  BOOL secure = FALSE;
  BOOL authority = FALSE;
  scheme->get_TreatAsSecure(&secure);
  scheme->get_HasAuthorityComponent(&authority);
  EXPECT_TRUE(secure);
  EXPECT_TRUE(authority);
  UINT32 origins = 1;
  LPWSTR* list = nullptr;
  ASSERT_TRUE(SUCCEEDED(scheme->GetAllowedOrigins(&origins, &list)));
  EXPECT_EQ(origins, 0u);
}

// Wine has no WebView2 runtime: the check says what to install.
TEST(WebView2Environment, WithoutARuntimeTheCheckNamesIt) {
  auto version = webshell::win32::webview2_runtime_version();
  ASSERT_FALSE(version.has_value());
  EXPECT_NE(version.error().message.find("Microsoft Edge WebView2 Runtime"), std::string::npos);
}

}  // namespace
