// The script bridge: pages call invoke() in their own world; a script in an isolated world
// adds the frame's origin and relays the call here, so the origin is the engine's word, not
// the page's. A WebKit script message says neither which frame nor which origin sent it, and
// a handler in the page's world is reachable from cross-origin subframes too.

#include <fmt/format.h>

#include "backend_gtk.h"
#include "webshell/bridge.h"

namespace webshell::gtk {

namespace {

constexpr auto kMalformed = "the shell received a malformed call";
constexpr auto kWindowGone = "window {} is gone";

struct BridgeTarget {
  GtkBackend* backend;
  std::string label;
};

// Owns the reply and the script context it answers in, for answers that come later.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply(webkit_script_message_reply_ref(reply)),
        context(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const Result<nlohmann::json>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
      return;
    }
    // The answer travels as JSON text: the bridge world hands it on to the page unchanged.
    std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }

  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
};

// Who calls, from the first line of the bridge world's message.
struct Caller {
  std::string origin;
  bool top = false;
  std::optional<std::vector<std::string>> ancestors;  // nothing: the frame could not tell them
};

std::optional<Caller> read_caller(std::string_view line) {
  auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  auto origin = parsed.find("origin");
  auto top = parsed.find("top");
  if (origin == parsed.end() || !origin->is_string() || top == parsed.end() || !top->is_boolean()) {
    return std::nullopt;
  }
  Caller caller{.origin = origin->get<std::string>(), .top = top->get<bool>()};
  auto ancestors = parsed.find("ancestors");
  if (ancestors != parsed.end() && ancestors->is_array()) {
    std::vector<std::string> items;
    for (const auto& item : *ancestors) {
      if (!item.is_string()) {
        return caller;
      }
      items.push_back(item.get<std::string>());
    }
    caller.ancestors = std::move(items);
  }
  return caller;
}

// The engine makes the script context that carries the messages' values when a message comes
// and drops it 10 s later; tearing its heap down then wakes the engine's threads in this
// process while the shell idles. The latest message's context is kept instead, for good.
void keep_context(JSCContext* context) {
  static JSCContext* kept = nullptr;
  if (context != kept) {
    if (kept != nullptr) {
      g_object_unref(kept);
    }
    kept = static_cast<JSCContext*>(g_object_ref(context));
  }
}

gboolean on_bridge_message(WebKitUserContentManager*,
                           JSCValue* message,
                           WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  keep_context(jsc_value_get_context(message));
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  auto answer = [pending](const Result<nlohmann::json>& result) { pending->answer(result); };

  if (!jsc_value_is_string(message)) {
    answer(fail(kMalformed));
    return TRUE;
  }
  GMallocPtr<char> text(jsc_value_to_string(message));
  std::string_view whole(text.get());
  auto split = whole.find('\n');
  auto caller =
      split == std::string_view::npos ? std::nullopt : read_caller(whole.substr(0, split));
  if (!caller) {
    answer(fail(kMalformed));
    return TRUE;
  }
  auto parsed = parse_page_call(whole.substr(split + 1));
  text.reset();
  if (!parsed) {
    answer(std::unexpected(parsed.error()));
    return TRUE;
  }
  auto top_url = target->backend->url(target->label);
  if (!top_url) {
    answer(fail(fmt::format(kWindowGone, target->label)));
    return TRUE;
  }
  Invocation call{
      .command = std::move(parsed->command),
      .arguments = std::move(parsed->arguments),
      .window_label = target->label,
      .origin = std::move(caller->origin),
  };
  // A subframe is judged by its own origin and by the frames around it. Where the engine
  // cannot list them, the page the window shows stands in for them.
  if (!caller->top) {
    auto& ancestors = caller->ancestors;
    call.ancestor_origins =
        ancestors && !ancestors->empty() ? std::move(*ancestors) : std::vector{origin_of(*top_url)};
  }
  target->backend->report_invoke(call, answer);
  return TRUE;
}

}  // namespace

void GtkBackend::install_bridge(const std::string& label, WebKitUserContentManager* content) {
  std::string handler(kBridgeHandler);
  std::string world(kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         world.c_str());
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(on_bridge_message), new BridgeTarget{this, label},
      [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
      static_cast<GConnectFlags>(0));

  // Both scripts go into every frame, whatever its origin: the check happens here, not there.
  std::string bridge_script(bridge_world_script());
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);

  std::string api_script(page_api_script());
  WebKitUserScript* api =
      webkit_user_script_new(api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
}

void GtkBackend::report_invoke(const Invocation& call, InvokeReply reply) {
  host_->backend_invoke(call, std::move(reply));
}

Result<std::string> GtkBackend::title(std::string_view label) {
  return with_window(label, [&](NativeWindow& native) {
    const char* title = gtk_window_get_title(native.window);
    return std::string(title != nullptr ? title : "");
  });
}

}  // namespace webshell::gtk
