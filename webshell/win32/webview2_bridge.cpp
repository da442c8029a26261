// The script bridge on WebView2. There are no script worlds: the relay script runs with the
// page's own, so nothing in a message is believed about where it came from. The calling
// document's address is the engine's (the event's get_Source), for the top frame from the web
// view's event and for each child frame from that frame's own event; the answer goes back to
// the same frame object.
#include <nlohmann/json.hpp>

#include "text_win32.h"
#include "webshell/bridge.h"
#include "webview2_view.h"

namespace webshell::win32 {

namespace {
constexpr auto kMalformed = "the shell received a malformed call";

// The message's text, or nothing when the page posted something other than a string.
std::optional<std::string> message_text(ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoTaskString text;
  if (FAILED(args->TryGetWebMessageAsString(text.put()))) {
    return std::nullopt;
  }
  return to_utf8(text.get());
}

std::string message_source(ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoTaskString source;
  if (FAILED(args->get_Source(source.put()))) {
    return {};
  }
  return to_utf8(source.get());
}
constexpr std::string_view kRelayScript = R"js((() => {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const post = webview.postMessage.bind(webview);
  const listen = webview.addEventListener.bind(webview);
  const dispatch = window.dispatchEvent.bind(window);
  const Reply = CustomEvent;
  const stringify = JSON.stringify;
  window.addEventListener('webshell:call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const split = detail.indexOf('\n');
    const id = Number(detail.slice(0, split));
    if (split < 1 || !Number.isSafeInteger(id)) return;
    post(stringify({ id, call: detail.slice(split + 1) }));
  });
  listen('message', (event) => {
    const data = event.data;
    if (!data || typeof data !== 'object' || !Number.isSafeInteger(data.id)) return;
    dispatch(new Reply('webshell:reply', { detail: stringify(data) }));
  });
})();
)js";
}  // namespace

std::string_view webview2_relay_script() {
  return kRelayScript;
}

Result<> WebView2View::install_bridge() {
  for (const std::string& script : options_.document_scripts) {
    // Added for every document of the view, child frames included, before its own scripts run.
    if (HRESULT added =
            view_->AddScriptToExecuteOnDocumentCreated(to_wide(script).c_str(), nullptr);
        FAILED(added)) {
      return fail("AddScriptToExecuteOnDocumentCreated failed (" + describe_hresult(added) + ")");
    }
  }
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto received = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [alive](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        if (!self) {
          return S_OK;
        }
        ComPtr<ICoreWebView2> target(sender);
        auto text = message_text(args);
        (*self)->on_message(
            message_source(args), true, text.value_or(std::string()),
            [target](const std::wstring& json) { target->PostWebMessageAsJson(json.c_str()); });
        return S_OK;
      });
  if (HRESULT added = view_->add_WebMessageReceived(received.Get(), &token); FAILED(added)) {
    return fail("add_WebMessageReceived failed (" + describe_hresult(added) + ")");
  }
  ComPtr<ICoreWebView2_4> view4;
  if (FAILED(query(view_.Get(), IID_ICoreWebView2_4, view4))) {
    return fail("the WebView2 runtime is too old for the shell (it lacks frame events)");
  }
  auto created = make_handler<ICoreWebView2FrameCreatedEventHandler>(
      IID_ICoreWebView2FrameCreatedEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        ComPtr<ICoreWebView2Frame> frame;
        if (self && SUCCEEDED(args->get_Frame(&frame))) {
          (*self)->watch_frame(frame.Get());
        }
        return S_OK;
      });
  if (HRESULT added = view4->add_FrameCreated(created.Get(), &token); FAILED(added)) {
    return fail("add_FrameCreated failed (" + describe_hresult(added) + ")");
  }
  return {};
}

void WebView2View::watch_frame(ICoreWebView2Frame* created) {
  ComPtr<ICoreWebView2Frame2> frame;
  if (FAILED(query(created, IID_ICoreWebView2Frame2, frame))) {
    return;  // a frame that cannot message the shell needs no handler
  }
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto received = make_handler<ICoreWebView2FrameWebMessageReceivedEventHandler>(
      IID_ICoreWebView2FrameWebMessageReceivedEventHandler,
      [alive](ICoreWebView2Frame* sender,
              ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        ComPtr<ICoreWebView2Frame2> target;
        if (!self || FAILED(query(sender, IID_ICoreWebView2Frame2, target))) {
          return S_OK;
        }
        auto text = message_text(args);
        (*self)->on_message(
            message_source(args), false, text.value_or(std::string()),
            [target](const std::wstring& json) { target->PostWebMessageAsJson(json.c_str()); });
        return S_OK;
      });
  if (FAILED(frame->add_WebMessageReceived(received.Get(), &token))) {
    return;
  }
  frames_.emplace_back(frame, token);
  auto navigating = make_handler<ICoreWebView2FrameNavigationStartingEventHandler>(
      IID_ICoreWebView2FrameNavigationStartingEventHandler,
      [alive](ICoreWebView2Frame*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        CoTaskString uri;
        BOOL user = FALSE;
        (void)args->get_IsUserInitiated(&user);
        if (self && SUCCEEDED(args->get_Uri(uri.put())) &&
            !(*self)->client_.web_view_navigation(NavigationRequest::Kind::kFollow,
                                                  to_utf8(uri.get()), user != FALSE)) {
          args->put_Cancel(TRUE);
        }
        return S_OK;
      });
  frame->add_NavigationStarting(navigating.Get(), &token);
  follow_child_frames(created);
  // A frame that is gone drops its registration, so the list stays as long as the frames live.
  auto destroyed = make_handler<ICoreWebView2FrameDestroyedEventHandler>(
      IID_ICoreWebView2FrameDestroyedEventHandler,
      [alive](ICoreWebView2Frame* sender, IUnknown*) -> HRESULT {
        auto self = alive.lock();
        if (!self) {
          return S_OK;
        }
        auto& frames = (*self)->frames_;
        std::erase_if(frames, [&](const auto& entry) {
          ComPtr<IUnknown> a;
          ComPtr<IUnknown> b;
          entry.first.As(&a);
          ComPtr<ICoreWebView2Frame>(sender).As(&b);
          if (a != b) {
            return false;
          }
          entry.first->remove_WebMessageReceived(entry.second);
          return true;
        });
        return S_OK;
      });
  frame->add_Destroyed(destroyed.Get(), &token);
}

void WebView2View::on_message(std::string source,
                              bool top_frame,
                              std::string text,
                              std::function<void(const std::wstring&)> post) {
  // Oversized text is dropped before it is parsed: the call inside it, escaped as a string,
  // is at most twice its own limit, which parse_page_call enforces with its sentence.
  if (text.size() > 2 * kMaxCallBytes + 64) {
    return;  // no id can be read from text that is not parsed
  }
  auto message = nlohmann::json::parse(text, nullptr, false);
  // A frame's word ahead of its prompt(): heard with the engine's source of this message.
  if (auto word = message.is_object() ? message.find("prompt") : message.end();
      word != message.end()) {
    if (word->is_string()) {
      prompt_word(std::move(source), word->get_ref<const std::string&>());
    }
    return;
  }
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) {
    return;  // nothing to answer to
  }
  auto id = message["id"].get<std::int64_t>();
  std::weak_ptr<WebView2View*> alive = alive_;
  auto answer = [alive, id, post](Result<nlohmann::json> result) {
    if (alive.expired()) {
      return;
    }
    nlohmann::json reply = {{"id", id}, {"ok", result.has_value()}};
    if (result) {
      reply["value"] = *std::move(result);
    } else {
      reply["error"] = result.error().message;
    }
    post(to_wide(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  };
  auto call = message.find("call");
  if (call == message.end() || !call->is_string()) {
    answer(fail(kMalformed));
    return;
  }
  client_.web_view_call(source, top_frame, call->get_ref<const std::string&>(), answer);
}

}  // namespace webshell::win32
