/*
 * Builds the page side of the shell bridge and reads what that side sends. The injected script
 * defines window.__SHELL__, which sends each call as a CustomEvent whose detail is an id, a
 * newline and a JSON body {command, args}. It settles the matching promise when a reply event with
 * that id comes back. parse_page_call turns a body of that shape into a PageCall. origin_of
 * reduces a page URL to its scheme, host and port.
 */
#include "webshell/bridge.h"

#include <fmt/format.h>

#include "webshell/uri.h"

namespace webshell {

namespace {

constexpr auto kTooLarge = "a call to the shell may hold at most {} bytes";
constexpr auto kNotJson = "a call to the shell must be JSON text";
constexpr auto kNoCommand = "a call to the shell needs a command name";

// The platform's relay in a world of its own listens for these event names; CustomEvents cross
// between the page's world and that world, script objects do not.
constexpr std::string_view kPageApi = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;
  const CALL = 'webshell:call';
  const REPLY = 'webshell:reply';
  const EVENT = 'webshell:event';
  const pending = new Map();
  let next = 0;

  window.addEventListener(REPLY, (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    const entry = pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (!reply.ok) { entry.reject(String(reply.error)); return; }
    try { entry.resolve(JSON.parse(reply.value)); }
    catch (_) { entry.reject('the shell sent an answer that is not JSON'); }
  });

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let body;
      try {
        body = JSON.stringify({ command, args: args === undefined ? {} : args });
      } catch (error) {
        reject(`the arguments of command ${command} cannot be sent: ${error.message}`);
        return;
      }
      const id = ++next;
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent(CALL, { detail: `${id}\n${body}` }));
    });
  }

  const handlers = new Map();
  window.addEventListener(EVENT, (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    for (const [id, entry] of handlers) {
      if (entry.event === message.event) {
        try { entry.handler({ event: message.event, id, payload: message.payload }); }
        catch (error) { setTimeout(() => { throw error; }); }
      }
    }
  });

  const shell = {
    invoke,
    event: Object.freeze({
      async listen(event, handler) {
        const id = await invoke('event.listen', { event });
        handlers.set(id, { event, handler });
        return async () => {
          handlers.delete(id);
          await invoke('event.unlisten', { event, id });
        };
      },
      emit: (event, payload) => invoke('event.emit', { event, payload }),
      emitTo: (target, event, payload) => invoke('event.emit-to', { target, event, payload }),
    }),
    dialog: Object.freeze({
      message: (message, options) => invoke('dialog.message', { ...options, message }),
      open: (options) => invoke('dialog.open', { ...options }),
      save: (options) => invoke('dialog.save', { ...options }),
      confirm: (message, options) => invoke('dialog.confirm', { ...options, message }),
    }),
    windowState: Object.freeze({
      save: (options) => invoke('window-state.save', { ...options }),
      restore: (label, options) => invoke('window-state.restore', { ...options, label }),
      filename: () => invoke('window-state.file-name', {}),
    }),
  };
  Object.defineProperty(window, '__SHELL__', { value: Object.freeze(shell), enumerable: true });

  // The page's own dialogs become the shell's: alert shows the native message box. confirm is
  // answered at once with false, showing nothing: no page is granted a confirmation, and a
  // Promise (truthy) in its place would read as yes to `if (confirm(...))`.
  window.alert = (message) => shell.dialog.message(message === undefined ? '' : String(message));
  window.confirm = () => false;
})();
)js";

}  // namespace

// The size is checked before parsing, so an oversized call is never parsed at all, and the error
// gives the limit.
Result<PageCall> parse_page_call(std::string_view text) {
  if (text.size() > kMaxCallBytes) {
    return fail(fmt::format(kTooLarge, kMaxCallBytes));
  }
  // With allow_exceptions false, a parse failure yields a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return fail(kNotJson);
  }
  // JSON that is not an object, such as an array or a number, is reported as lacking a command.
  if (!parsed.is_object()) {
    return fail(kNoCommand);
  }
  // The command must be a non-empty string; a number or "" under that key is refused alike.
  auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string() ||
      command->get_ref<const std::string&>().empty()) {
    return fail(kNoCommand);
  }
  PageCall call;
  call.command = command->get<std::string>();
  auto arguments = parsed.find("args");
  // A missing args becomes an empty object, matching the script, which sends {} for undefined. A
  // present args is moved out as it is and may be any JSON type.
  call.arguments = arguments == parsed.end() ? nlohmann::json::object() : std::move(*arguments);
  return call;
}

std::string origin_of(std::string_view url) {
  UriPtr uri = parse_uri(url);
  if (!uri || !present(uri->scheme) || !present(uri->hostText) || present(uri->userInfo)) {
    return "null";
  }
  std::string origin = fmt::format("{}://", text_of(uri->scheme));
  // An IPv6 host gets brackets around its host text, which keeps the port's colon apart from the
  // address's colons.
  if (uri->hostData.ip6 != nullptr) {
    origin += fmt::format("[{}]", text_of(uri->hostText));
  } else {
    origin += text_of(uri->hostText);
  }
  // Without port text no colon is added. The port is copied as written, so an explicit default
  // port such as :443 stays in the origin.
  if (std::string_view port = text_of(uri->portText); !port.empty()) {
    origin += fmt::format(":{}", port);
  }
  return origin;
}

// Returns the same static script text on every call. Its own guard on __SHELL__ makes a second run
// in the same page do nothing.
std::string_view page_api_script() {
  return kPageApi;
}

}  // namespace webshell
