// The page process's half of the script bridge. A call crosses to the view as a user message
// with GVariant values, made here in native code: a script message with a reply would make the
// engine start a second script heap in both processes for the message's values, and tear it
// down again ten seconds later, waking the engine's threads while the shell idles.

#include "bridge_relay_gtk.h"

#include <cstring>
#include <memory>
#include <string>

#include "glib_ptr.h"
#include "page_messages_gtk.h"
#include "webshell/bridge.h"

namespace webshell::gtk {

namespace {

namespace messages = page_messages;

// Said to the page when the view gives no answer at all (its page is going away).
constexpr char kNoAnswer[] = "the shell did not answer the call";

// The frame a document's relay speaks for: fixed for the document's life.
struct Caller {
  WebKitWebExtension* extension;
  guint64 page_id;
  bool top;
};

// self.origin, not location.origin: a sandboxed frame's location still names its address,
// while its origin is opaque ("null"). The relay runs in the extension's own world, where the
// page's scripts can change neither these names nor what they answer.
constexpr char kRelay[] = R"js(
(function (send) {
  'use strict';
  const CALL = 'webshell:call';
  const REPLY = 'webshell:reply';
  window.addEventListener(CALL, (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const split = detail.indexOf('\n');
    const id = Number(detail.slice(0, split));
    if (split < 1 || !Number.isSafeInteger(id)) return;
    // The engine's list of the origins around this frame, innermost first.
    const ancestors = location.ancestorOrigins ? Array.from(location.ancestorOrigins) : null;
    send(self.origin, ancestors, detail.slice(split + 1), (ok, text) => {
      const reply = ok ? { id, ok, value: text } : { id, ok, error: text };
      window.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify(reply) }));
    });
  });
})
)js";

// Text a GVariant string can carry: the engine's conversion of a page's string may not be.
std::string valid_text(const char* text) {
  if (text == nullptr) {
    return {};
  }
  if (g_utf8_validate(text, -1, nullptr)) {
    return text;
  }
  return GMallocPtr<char>(g_utf8_make_valid(text, -1)).get();
}

// A call longer than the bridge takes is refused by the view for its length alone: it gets
// one character more than the limit, not the whole text.
std::string capped(std::string body) {
  if (body.size() <= kMaxCallBytes) {
    return body;
  }
  std::size_t end = kMaxCallBytes + 1;
  while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xc0) == 0x80) {
    ++end;
  }
  body.resize(end);
  return body;
}

GVariant* ancestors_of(JSCValue* list) {
  if (list == nullptr || !jsc_value_is_array(list)) {
    return g_variant_new_maybe(G_VARIANT_TYPE_STRING_ARRAY, nullptr);
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE_STRING_ARRAY);
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(list, "length"));
  int count = length ? jsc_value_to_int32(length.get()) : 0;
  for (int i = 0; i < count; ++i) {
    GObjectPtr<JSCValue> item(jsc_value_object_get_property_at_index(list, i));
    GMallocPtr<char> text(jsc_value_to_string(item.get()));
    g_variant_builder_add(&items, "s", valid_text(text.get()).c_str());
  }
  return g_variant_new_maybe(nullptr, g_variant_builder_end(&items));
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GObjectPtr<JSCValue> settle(static_cast<JSCValue*>(data));
  GError* error = nullptr;
  GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  g_clear_error(&error);
  gboolean ok = FALSE;
  const char* text = kNoAnswer;
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (parameters != nullptr &&
      std::strcmp(webkit_user_message_get_name(reply.get()), messages::kBridgeAnswer) == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE(messages::kBridgeAnswerType))) {
    g_variant_get(parameters, "(b&s)", &ok, &text);
  }
  GObjectPtr<JSCValue> done(
      jsc_value_function_call(settle.get(), G_TYPE_BOOLEAN, ok, G_TYPE_STRING, text, G_TYPE_NONE));
  jsc_context_clear_exception(jsc_value_get_context(settle.get()));
}

void on_send(const char* origin,
             JSCValue* ancestors,
             const char* body,
             JSCValue* settle,
             gpointer data) {
  auto* caller = static_cast<Caller*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(caller->extension, caller->page_id);
  if (page == nullptr || settle == nullptr || !jsc_value_is_function(settle)) {
    return;  // the page is gone, and nobody waits for the answer
  }
  GVariant* call =
      g_variant_new("(sb@mass)", valid_text(origin).c_str(), caller->top ? TRUE : FALSE,
                    ancestors_of(ancestors), capped(valid_text(body)).c_str());
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(messages::kBridgeCall, call),
                                       nullptr, on_answer, g_object_ref(settle));
}

}  // namespace

void relay_bridge_calls(WebKitWebExtension* extension,
                        WebKitWebPage* page,
                        WebKitFrame* frame,
                        JSCContext* world) {
  auto caller = std::make_unique<Caller>(Caller{
      .extension = extension,
      .page_id = webkit_web_page_get_id(page),
      .top = webkit_frame_is_main_frame(frame) != FALSE,
  });
  // Owned by the function from here on, released with it.
  GObjectPtr<JSCValue> send(jsc_value_new_function(
      world, nullptr, G_CALLBACK(on_send), caller.release(),
      [](gpointer data) { std::unique_ptr<Caller>(static_cast<Caller*>(data)); }, G_TYPE_NONE, 4,
      G_TYPE_STRING, JSC_TYPE_VALUE, G_TYPE_STRING, JSC_TYPE_VALUE));
  GObjectPtr<JSCValue> relay(jsc_context_evaluate(world, kRelay, -1));
  if (relay && jsc_value_is_function(relay.get())) {
    GObjectPtr<JSCValue> done(
        jsc_value_function_call(relay.get(), JSC_TYPE_VALUE, send.get(), G_TYPE_NONE));
  }
  jsc_context_clear_exception(world);
}

}  // namespace webshell::gtk
