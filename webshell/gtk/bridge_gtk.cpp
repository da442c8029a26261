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

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) {
    return std::nullopt;
  }
  GMallocPtr<char> text(jsc_value_to_string(value.get()));
  return std::string(text.get());
}

std::optional<bool> bool_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_boolean(value.get())) {
    return std::nullopt;
  }
  return jsc_value_to_boolean(value.get()) != FALSE;
}

// The ancestors' origins, or nothing when the frame could not tell them.
std::optional<std::vector<std::string>> string_list_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_array(value.get())) {
    return std::nullopt;
  }
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(value.get(), "length"));
  if (!length || !jsc_value_is_number(length.get())) {
    return std::nullopt;
  }
  std::vector<std::string> items;
  int count = jsc_value_to_int32(length.get());
  for (int i = 0; i < count; ++i) {
    GObjectPtr<JSCValue> item(jsc_value_object_get_property_at_index(value.get(), i));
    if (!item || !jsc_value_is_string(item.get())) {
      return std::nullopt;
    }
    GMallocPtr<char> text(jsc_value_to_string(item.get()));
    items.emplace_back(text.get());
  }
  return items;
}

gboolean on_bridge_message(WebKitUserContentManager*,
                           JSCValue* message,
                           WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  auto answer = [pending](const Result<nlohmann::json>& result) { pending->answer(result); };

  std::optional<std::string> origin;
  std::optional<bool> top;
  std::optional<std::string> text;
  if (jsc_value_is_object(message)) {
    origin = string_property(message, "origin");
    top = bool_property(message, "top");
    text = string_property(message, "call");
  }
  if (!origin || !top || !text) {
    answer(fail(kMalformed));
    return TRUE;
  }
  auto parsed = parse_page_call(*text);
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
      .origin = *std::move(origin),
  };
  // A subframe is judged by its own origin and by the frames around it. Where the engine
  // cannot list them, the page the window shows stands in for them.
  if (!*top) {
    auto ancestors = string_list_property(message, "ancestors");
    call.ancestor_origins =
        ancestors && !ancestors->empty() ? *std::move(ancestors) : std::vector{origin_of(*top_url)};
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
