// The script bridge: pages call invoke() in their own world; the layer's extension in the page
// process relays each call here as a user message that says which frame calls and its origin,
// so the origin is the engine's word, not the page's. (A script message says neither, and its
// values make the engine start a second script heap in both processes; see
// web_process/bridge_relay_gtk.cpp.)

#include <fmt/format.h>

#include <cstring>

#include "backend_gtk.h"
#include "page_messages_gtk.h"
#include "webshell/bridge.h"

namespace webshell::gtk {

namespace {

constexpr auto kMalformed = "the shell received a malformed call";
constexpr auto kWindowGone = "window {} is gone";

struct BridgeTarget {
  GtkBackend* backend;
  std::string label;
};

// Owns the page process's message until the call is answered, which may be later.
struct PendingReply {
  explicit PendingReply(WebKitUserMessage* message)
      : message(static_cast<WebKitUserMessage*>(g_object_ref(message))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const Result<nlohmann::json>& result) {
    // The answer travels as JSON text: the relay hands it on to the page unchanged.
    std::string text = result
                           ? result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                           : result.error().message;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      text =
          GMallocPtr<char>(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))).get();
    }
    webkit_user_message_send_reply(
        message.get(),
        webkit_user_message_new(page_messages::kBridgeAnswer,
                                g_variant_new(page_messages::kBridgeAnswerType,
                                              result.has_value() ? TRUE : FALSE, text.c_str())));
  }

  GObjectPtr<WebKitUserMessage> message;
};

// Who calls, as the extension saw the frame.
struct Caller {
  std::string origin;
  bool top = false;
  std::optional<std::vector<std::string>> ancestors;  // nothing: the frame could not tell them
};

gboolean on_bridge_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (std::strcmp(webkit_user_message_get_name(message), page_messages::kBridgeCall) != 0) {
    return FALSE;
  }
  auto* target = static_cast<BridgeTarget*>(data);
  auto pending = std::make_shared<PendingReply>(message);
  auto answer = [pending](const Result<nlohmann::json>& result) { pending->answer(result); };

  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(page_messages::kBridgeCallType))) {
    answer(fail(kMalformed));
    return TRUE;
  }
  const char* origin = nullptr;
  gboolean top = FALSE;
  GVariant* listed = nullptr;
  const char* body = nullptr;
  g_variant_get(parameters, "(&sb@mas&s)", &origin, &top, &listed, &body);
  Caller caller{.origin = origin, .top = top != FALSE};
  if (GVariant* list = g_variant_get_maybe(listed); list != nullptr) {
    GVariantIter items;
    g_variant_iter_init(&items, list);
    const char* item = nullptr;
    std::vector<std::string> ancestors;
    while (g_variant_iter_next(&items, "&s", &item)) {
      ancestors.emplace_back(item);
    }
    caller.ancestors = std::move(ancestors);
    g_variant_unref(list);
  }
  g_variant_unref(listed);

  auto parsed = parse_page_call(body);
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
      .origin = std::move(caller.origin),
  };
  // A subframe is judged by its own origin and by the frames around it. Where the engine
  // cannot list them, the page the window shows stands in for them.
  if (!caller.top) {
    auto& ancestors = caller.ancestors;
    call.ancestor_origins =
        ancestors && !ancestors->empty() ? std::move(*ancestors) : std::vector{origin_of(*top_url)};
  }
  target->backend->report_invoke(call, answer);
  return TRUE;
}

}  // namespace

void GtkBackend::install_bridge(const std::string& label,
                                WebKitWebView* view,
                                WebKitUserContentManager* content) {
  // Calls come from the view's own page, through the extension: the view tells the window.
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_bridge_message), new BridgeTarget{this, label},
      [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
      static_cast<GConnectFlags>(0));

  // Into every frame, whatever its origin: the check happens here, not there.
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
