// A page's prompt() on WebView2. The engine's ScriptDialogOpening does not dependably say which
// frame asks (its Uri is "the page that requested the dialog box", the top page's or the
// frame's), and what the operator types goes to that frame. So the frame is known by its word:
// a document-created script, in every frame, sends a fresh random token through the frame's own
// WebMessageReceived (whose Source is the engine's, never the page's) just before it calls the
// engine's prompt() with the token at the head of the message. The dialog waits on its deferral
// for that word, which the SDK does not promise to deliver first, and reads null when the word
// does not come in time, comes from two places, or is not there at all (a prompt() that went
// around the script).
#include <algorithm>
#include <utility>
#include <vector>

#include "text_win32.h"
#include "webview2_view.h"

namespace webshell::win32 {

std::string_view webview2_prompt_script() {
  // Everything it uses is taken before the page's own scripts run; the token is made from the
  // engine's random bytes and never kept where the page could read it. The page can reach
  // the engine's prompt() only through here, or in a new empty frame the script does not run
  // in, where no word goes ahead and the dialog reads null.
  return R"JS((() => {
  'use strict';
  const webview = window.chrome && window.chrome.webview;
  const original = window.prompt;
  if (!webview || typeof original !== 'function') return;
  const post = webview.postMessage.bind(webview);
  const apply = Reflect.apply;
  const random = crypto.getRandomValues.bind(crypto);
  const Bytes = Uint8Array;
  const digits = [];
  for (let i = 0; i < 256; i++) digits[i] = (i < 16 ? '0' : '') + i.toString(16);
  const text = (value) => (value === undefined ? '' : `${value}`);
  Object.defineProperty(window, 'prompt', {
    value: {
      prompt(message, given) {
        const asked = text(message);
        const offered = text(given);
        const bytes = random(new Bytes(16));
        let token = '';
        for (let i = 0; i < 16; i++) token += digits[bytes[i]];
        post('{"prompt":"' + token + '"}');
        return apply(original, window, [token + asked, offered]);
      },
    }.prompt,
    writable: true,
    configurable: true,
    enumerable: true,
  });
})();)JS";
}

// A prompt the engine waits on (the deferral is held), answered exactly once: with the text
// (accepted) or null (not accepted), the deferral completed either way, also when nothing
// answers it before it goes.
struct WebView2View::WaitingPrompt {
  ComPtr<ICoreWebView2ScriptDialogOpeningEventArgs> args;
  ComPtr<ICoreWebView2Deferral> deferral;
  std::string token;
  std::string message;
  std::string given;
  bool settled = false;

  WaitingPrompt() = default;
  WaitingPrompt(const WaitingPrompt&) = delete;
  WaitingPrompt& operator=(const WaitingPrompt&) = delete;
  ~WaitingPrompt() { settle(std::nullopt); }

  void settle(const std::optional<std::string>& text) {
    if (std::exchange(settled, true)) {
      return;
    }
    if (text && SUCCEEDED(args->put_ResultText(to_wide(*text).c_str()))) {
      args->Accept();
    }
    deferral->Complete();
  }
};

void WebView2View::open_prompt(ICoreWebView2ScriptDialogOpeningEventArgs* args) {
  CoTaskString message;
  CoTaskString given;
  if (FAILED(args->get_Message(message.put())) || FAILED(args->get_DefaultText(given.put()))) {
    return;
  }
  auto split = PromptWords::split(to_utf8(message.get()));
  if (!split) {
    return;  // no word can come for it: null at once
  }
  auto prompt = std::make_shared<WaitingPrompt>();
  if (FAILED(args->GetDeferral(&prompt->deferral))) {
    prompt->settled = true;  // nothing to complete; not accepted, it reads null
    return;
  }
  prompt->args = args;
  prompt->token = std::move(split->token);
  prompt->message = std::move(split->message);
  prompt->given = to_utf8(given.get());
  if (prompt_words_.known(prompt->token)) {
    answer_prompt(prompt, prompt_words_.take(prompt->token));
    return;
  }
  waiting_prompts_.push_back(prompt);
  std::weak_ptr<WebView2View*> alive = alive_;
  std::weak_ptr<WaitingPrompt> waiting = prompt;
  later(
      [alive, waiting] {
        auto self = alive.lock();
        auto prompt = waiting.lock();
        if (self && prompt) {
          std::erase((*self)->waiting_prompts_, prompt);
          prompt->settle(std::nullopt);
        }
      },
      options_.prompt_wait);
}

void WebView2View::prompt_word(std::string source, std::string_view token) {
  prompt_words_.heard(token, std::move(source));
  auto it = std::find_if(waiting_prompts_.begin(), waiting_prompts_.end(),
                         [&](const auto& prompt) { return prompt->token == token; });
  if (it == waiting_prompts_.end()) {
    return;
  }
  auto prompt = *it;
  waiting_prompts_.erase(it);
  answer_prompt(prompt, prompt_words_.take(token));
}

void WebView2View::answer_prompt(const std::shared_ptr<WaitingPrompt>& prompt,
                                 std::optional<std::string> source) {
  if (!source) {
    prompt->settle(std::nullopt);
    return;
  }
  client_.web_view_prompt(*source, prompt->message, prompt->given,
                          [prompt](std::optional<std::string> text) { prompt->settle(text); });
}

void WebView2View::drop_waiting_prompts() {
  for (const auto& prompt : std::exchange(waiting_prompts_, {})) {
    prompt->settle(std::nullopt);
  }
}

}  // namespace webshell::win32
