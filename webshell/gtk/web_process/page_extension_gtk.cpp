// The layer's part inside each page process. The engine's view-side signals do not say which
// frame a load, a permission request or a prompt() is for; in here the facts are at hand. The
// extension decides nothing itself: it applies the one answer the view side gave it (the
// origins a top page may be loaded from) and carries facts back (which frame is about to ask for
// a permission or the operator, which frame calls the shell), over the engine's message channel,
// which pages cannot reach.

#include <sys/random.h>
#include <webkit2/webkit-web-extension.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge_relay_gtk.h"
#include "glib_ptr.h"
#include "page_messages_gtk.h"

namespace {

namespace messages = webshell::gtk::page_messages;
using webshell::gtk::GMallocPtr;
using webshell::gtk::GObjectPtr;

struct Shown {
  bool checked = false;  // false: the view side judges loads itself, nothing is stopped here
  std::vector<std::string> origins;
  std::vector<std::string> notifying;  // origins whose notifications read granted now
};

Shown shown;
WebKitWebExtension* extension = nullptr;
// A world of our own, where the page's scripts cannot redefine what self.origin answers; the
// bridge's relay runs in it too (bridge_relay_gtk.cpp).
WebKitScriptWorld* isolated = nullptr;

void take_shown(GVariant* value) {
  if (value == nullptr ||
      !g_variant_is_of_type(value, G_VARIANT_TYPE(messages::kShownOriginsType))) {
    return;
  }
  gboolean checked = FALSE;
  GVariantIter* origins = nullptr;
  GVariantIter* notifying = nullptr;
  g_variant_get(value, messages::kShownOriginsType, &checked, &origins, &notifying);
  shown.checked = checked != FALSE;
  for (auto [list, iter] : {std::pair{&shown.origins, origins}, {&shown.notifying, notifying}}) {
    list->clear();
    const char* origin = nullptr;
    while (g_variant_iter_next(iter, "&s", &origin)) {
      list->emplace_back(origin);
    }
    g_variant_iter_free(iter);
  }
}

// scheme://host[:port] as the address writes it, the form the view side's origins take; "null"
// for what has no such origin.
std::string origin_of(const char* uri) {
  GUri* parsed = uri != nullptr ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (parsed == nullptr) {
    return "null";
  }
  std::string origin = "null";
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && *host != '\0' && g_uri_get_userinfo(parsed) == nullptr) {
    origin = std::string(g_uri_get_scheme(parsed)) + "://";
    origin += std::strchr(host, ':') != nullptr ? "[" + std::string(host) + "]" : host;
    if (int port = g_uri_get_port(parsed); port >= 0) {
      origin += ":" + std::to_string(port);
    }
  }
  g_uri_unref(parsed);
  return origin;
}

bool may_show(const char* uri) {
  std::string origin = origin_of(uri);
  for (const auto& allowed : shown.origins) {
    if (origin != "null" && origin == allowed) {
      return true;
    }
  }
  return false;
}

// Whether a request loads the top page. The engine marks navigations with Sec-Fetch-Dest
// ("document" for the top page, "iframe" for a frame), but only towards addresses it trusts
// (https, loopback); for the rest the top page's address, set when its load starts, tells.
bool loads_top_page(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirect) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* destination =
      headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (destination != nullptr) {
    return std::strcmp(destination, "document") == 0;
  }
  const char* page_uri = webkit_web_page_get_uri(page);
  if (page_uri == nullptr) {
    return false;
  }
  const char* uri = webkit_uri_request_get_uri(request);
  return (uri != nullptr && std::strcmp(uri, page_uri) == 0) ||
         (redirect != nullptr && std::strcmp(webkit_uri_response_get_uri(redirect), page_uri) == 0);
}

void send_to_view(WebKitWebPage* page, const char* name, GVariant* parameters) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr,
                                       nullptr, nullptr);
}

gboolean on_send_request(WebKitWebPage* page,
                         WebKitURIRequest* request,
                         WebKitURIResponse* redirect,
                         gpointer) {
  if (!shown.checked || !loads_top_page(page, request, redirect)) {
    return FALSE;
  }
  const char* uri = webkit_uri_request_get_uri(request);
  if (may_show(uri)) {
    return FALSE;
  }
  send_to_view(page, messages::kLoadStopped,
               g_variant_new(messages::kLoadStoppedType, uri != nullptr ? uri : ""));
  // An address that is no address: the load fails at once, before anything is sent, and the
  // page stays as it was. (A cancelled request would leave an empty page in its place.)
  webkit_uri_request_set_uri(request, "");
  return FALSE;
}

// One frame's document: the page it belongs to and the origin it has.
struct Asker {
  guint64 page_id = 0;
  std::string origin;
};

// What the view last answered this page's questions about permissions, by name.
using Answers = std::map<std::string, std::string>;
constexpr char kAnswersKey[] = "webshell-permission-answers";

Answers& answers_of(WebKitWebPage* page) {
  auto* answers = static_cast<Answers*>(g_object_get_data(G_OBJECT(page), kAnswersKey));
  if (answers == nullptr) {
    answers = std::make_unique<Answers>().release();
    g_object_set_data_full(G_OBJECT(page), kAnswersKey, answers, [](gpointer data) {
      std::unique_ptr<Answers>(static_cast<Answers*>(data));
    });
  }
  return *answers;
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (std::strcmp(webkit_user_message_get_name(message), messages::kPermissionState) != 0 ||
      parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(messages::kPermissionStateType))) {
    return FALSE;
  }
  const char* name = nullptr;
  const char* state = nullptr;
  g_variant_get(parameters, "(&s&s)", &name, &state);
  answers_of(page)[name] = state;
  return TRUE;
}

char* on_answer_wanted(const char* name, gpointer data) {
  auto* asker = static_cast<Asker*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(extension, asker->page_id);
  if (page == nullptr || name == nullptr) {
    return g_strdup("");
  }
  // Whether this frame's notifications are granted and something can show them, as the view
  // last said.
  if (std::strcmp(name, "Notification.permission") == 0) {
    bool granted = false;
    for (const auto& origin : shown.notifying) {
      granted = granted || origin == asker->origin;
    }
    return g_strdup(granted ? "granted" : "denied");
  }
  auto& answers = answers_of(page);
  auto it = answers.find(name);
  return g_strdup(it != answers.end() ? it->second.c_str() : "");
}

void on_permission_asked(const char* name, gpointer data) {
  auto* asker = static_cast<Asker*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(extension, asker->page_id);
  if (page == nullptr || name == nullptr) {
    return;
  }
  send_to_view(page, messages::kPermissionAsked,
               g_variant_new(messages::kPermissionAskedType, name, asker->origin.c_str()));
}

// Put in place in every frame before its first script runs: each way a page asks for a
// permission, or about one, first tells the view which frame asks. The originals stay only in
// this closure, and the builtins it needs are taken before any page script could replace them.
// A request that went around it anyway reaches the view with nobody named, and is refused.
// The answers agree with each other: the view's answer to a question about a permission is
// what the page reads (not the engine's "prompt" for a refusal); the shell never prompts, so
// notifications that are not granted read "denied", and asking again for notifications that
// are granted answers "granted" without the click the engine would want.
constexpr char kWrapAskers[] = R"js(
(function (note, told) {
  'use strict';
  const apply = Reflect.apply;
  const define = Object.defineProperty;
  const describe = Object.getOwnPropertyDescriptor;
  const then = Promise.prototype.then;
  const Settled = Promise;
  const resolved = (value) => new Settled((resolve) => resolve(value));
  const wrap = (holder, name, kinds) => {
    if (!holder) return;
    const original = holder[name];
    if (typeof original !== 'function') return;
    const wrapper = {
      [name](...args) {
        for (let i = 0; i < kinds.length; i++) note(kinds[i]);
        return apply(original, this, args);
      },
    }[name];
    define(holder, name, { value: wrapper, writable: true, configurable: true });
  };
  // The descriptor's name is read once, so the engine is asked about what was told.
  const clean = (args) => {
    const descriptor = args[0];
    if (descriptor === null || typeof descriptor !== 'object') return args;
    const name = `${descriptor.name}`;
    return [{ ...descriptor, name }];
  };
  const proto = (type) => self[type] && self[type].prototype;
  const notification = self.Notification;
  if (notification && describe(notification, 'permission')) {
    // The view's word, which follows the notification service; the engine's own stays what it
    // was when the process started.
    const current = () => (told('Notification.permission') === 'granted' ? 'granted' : 'denied');
    define(notification, 'permission', { get: () => current(), configurable: true });
    const request = notification.requestPermission;
    if (typeof request === 'function') {
      define(notification, 'requestPermission', {
        value: function requestPermission(...args) {
          note('notifications');
          const answer = current() === 'granted' ? resolved('granted') : apply(request, this, args);
          const callback = args[0];
          return typeof callback === 'function'
              ? apply(then, answer, [() => { callback(current()); return current(); }])
              : apply(then, answer, [() => current()]);
        },
        writable: true,
        configurable: true,
      });
    }
  }
  // The answer the view gave is the state the page reads.
  const answered = (name) => (status) => {
    const state = told(name);
    if (state && status && typeof status === 'object') {
      define(status, 'state', { value: state, configurable: true });
    }
    return status;
  };
  wrap(proto('Geolocation'), 'getCurrentPosition', ['geolocation']);
  wrap(proto('Geolocation'), 'watchPosition', ['geolocation']);
  wrap(proto('MediaDevices'), 'getUserMedia', ['camera', 'microphone']);
  wrap(proto('MediaDevices'), 'enumerateDevices', ['device-info']);
  wrap(proto('Clipboard'), 'read', ['clipboard-read']);
  wrap(proto('Clipboard'), 'readText', ['clipboard-read']);
  wrap(proto('Element'), 'requestPointerLock', ['pointer-lock']);
  wrap(proto('Document'), 'requestStorageAccess', ['storage-access']);
  wrap(proto('Navigator'), 'requestMediaKeySystemAccess', ['media-key-system']);
  const permissions = proto('Permissions');
  const ask = permissions && permissions.query;
  if (typeof ask === 'function') {
    define(permissions, 'query', {
      value: function query(...args) {
        const asked = clean(args);
        const name = asked[0] && asked[0].name;
        if (name) note(name);
        return apply(then, apply(ask, this, asked), [answered(name)]);
      },
      writable: true,
      configurable: true,
    });
  }
})
)js";

// 128 bits from the kernel's generator, in hexadecimal; empty if it cannot answer.
std::string random_token() {
  std::array<unsigned char, messages::kPromptTokenLength / 2> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0xf];
  }
  return token;
}

// A frame is about to call the engine's prompt() with this message: the view hears the frame's
// origin under a new token, and the engine is given the message behind that token. Without a
// token the view answers null.
char* on_prompt_asked(const char* message, gpointer data) {
  auto* asker = static_cast<Asker*>(data);
  std::string text = message != nullptr ? message : "";
  WebKitWebPage* page = webkit_web_extension_get_page(extension, asker->page_id);
  std::string token = random_token();
  if (page == nullptr || token.empty()) {
    return g_strdup(text.c_str());
  }
  send_to_view(page, messages::kPromptAsked,
               g_variant_new(messages::kPromptAskedType, asker->origin.c_str(), token.c_str()));
  return g_strdup((token + text).c_str());
}

// Put in place in every frame before its first script runs, as the wrappers above. The page can
// neither read the token (it passes from native code straight to the engine's own prompt,
// kept in this closure) nor reach the engine's prompt around it. The arguments are converted
// once, here, so what the view hears and what the engine shows agree.
constexpr char kWrapPrompt[] = R"js(
(function (asking) {
  'use strict';
  const apply = Reflect.apply;
  const own = self;
  const original = own.prompt;
  if (typeof original !== 'function') return;
  const text = (value) => (value === undefined ? '' : `${value}`);
  Object.defineProperty(own, 'prompt', {
    value: {
      prompt(...args) {
        const message = text(args[0]);
        const given = text(args[1]);
        return apply(original, own, [asking(message), given]);
      },
    }.prompt,
    writable: true,
    configurable: true,
  });
})
)js";

void on_window_object_cleared(WebKitScriptWorld* world,
                              WebKitWebPage* page,
                              WebKitFrame* frame,
                              gpointer) {
  // Owned by the function below from here on, released with it.
  Asker* asker = std::make_unique<Asker>(webkit_web_page_get_id(page), "null").release();
  GObjectPtr<JSCContext> own(webkit_frame_get_js_context_for_script_world(frame, isolated));
  GObjectPtr<JSCValue> origin(jsc_context_evaluate(own.get(), "self.origin", -1));
  if (origin && jsc_value_is_string(origin.get())) {
    asker->origin = GMallocPtr<char>(jsc_value_to_string(origin.get())).get();
  }
  webshell::gtk::relay_bridge_calls(extension, page, frame, own.get());

  GObjectPtr<JSCContext> page_world(webkit_frame_get_js_context_for_script_world(frame, world));
  GObjectPtr<JSCValue> note(jsc_value_new_function(
      page_world.get(), nullptr, G_CALLBACK(on_permission_asked), asker,
      [](gpointer data) { std::unique_ptr<Asker>(static_cast<Asker*>(data)); }, G_TYPE_NONE, 1,
      G_TYPE_STRING));
  // Shares the asker: both functions live as long as the frame's document, and the second
  // one's release is the one that frees it.
  GObjectPtr<JSCValue> told(jsc_value_new_function(page_world.get(), nullptr,
                                                   G_CALLBACK(on_answer_wanted), asker, nullptr,
                                                   G_TYPE_STRING, 1, G_TYPE_STRING));
  GObjectPtr<JSCValue> wrap(jsc_context_evaluate(page_world.get(), kWrapAskers, -1));
  if (wrap && jsc_value_is_function(wrap.get())) {
    GObjectPtr<JSCValue> done(jsc_value_function_call(wrap.get(), JSC_TYPE_VALUE, note.get(),
                                                      JSC_TYPE_VALUE, told.get(), G_TYPE_NONE));
  }
  GObjectPtr<JSCValue> asking(jsc_value_new_function(
      page_world.get(), nullptr, G_CALLBACK(on_prompt_asked),
      std::make_unique<Asker>(*asker).release(),
      [](gpointer data) { std::unique_ptr<Asker>(static_cast<Asker*>(data)); }, G_TYPE_STRING, 1,
      G_TYPE_STRING));
  GObjectPtr<JSCValue> wrap_prompt(jsc_context_evaluate(page_world.get(), kWrapPrompt, -1));
  if (wrap_prompt && jsc_value_is_function(wrap_prompt.get())) {
    GObjectPtr<JSCValue> done(
        jsc_value_function_call(wrap_prompt.get(), JSC_TYPE_VALUE, asking.get(), G_TYPE_NONE));
  }
  jsc_context_clear_exception(page_world.get());
}

// The engine's own word, from its security checks; page scripts write to the console as
// another source and cannot pass for it.
constexpr char kLocalLoadRefused[] = "Not allowed to load local resource: ";

void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  const char* text = webkit_console_message_get_text(message);
  if (webkit_console_message_get_source(message) != WEBKIT_CONSOLE_MESSAGE_SOURCE_SECURITY ||
      text == nullptr || !g_str_has_prefix(text, kLocalLoadRefused)) {
    return;
  }
  send_to_view(page, messages::kAddressDropped,
               g_variant_new(messages::kAddressDroppedType, text + std::strlen(kLocalLoadRefused)));
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
}

gboolean on_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), messages::kShownOrigins) != 0) {
    return FALSE;
  }
  take_shown(webkit_user_message_get_parameters(message));
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* web_extension,
    const GVariant* user_data) {
  extension = web_extension;
  isolated = webkit_script_world_new();
  take_shown(const_cast<GVariant*>(user_data));
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(web_extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(web_extension, "user-message-received", G_CALLBACK(on_message), nullptr);
}
