/*
 * Chooses default answers for script dialogs and tracks prompt tokens. PromptWords keeps a bounded
 * queue of tokens, each with the origin that first sent it: split separates a leading token from a
 * prompt message, heard records a token, take yields a token's origin at most once, and known says
 * whether a token is still held. A token heard a second time is spoiled and can never be taken.
 */
#include "webshell/script_dialogs.h"

#include <algorithm>

namespace webshell {

ScriptDialogAnswer answer_for(ScriptDialogKind kind) {
  switch (kind) {
    case ScriptDialogKind::kAlert:
      return ScriptDialogAnswer::kClose;
    case ScriptDialogKind::kConfirm:
      return ScriptDialogAnswer::kDecline;
    case ScriptDialogKind::kPrompt:
      // Prompts are left to policy; the other kinds get a fixed answer.
      return ScriptDialogAnswer::kAskPolicy;
    case ScriptDialogKind::kBeforeUnload:
      return ScriptDialogAnswer::kLeave;
  }
  // Reached only for a value outside the listed enumerators.
  return ScriptDialogAnswer::kDecline;
}

namespace {
// Exactly kTokenLength lowercase hexadecimal digits; uppercase letters fail.
bool is_token(std::string_view text) {
  return text.size() == PromptWords::kTokenLength &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace

std::optional<PromptWords::Split> PromptWords::split(std::string_view message) {
  // substr clamps, so a message shorter than kTokenLength yields a short token that is_token
  // rejects.
  std::string_view token = message.substr(0, kTokenLength);
  if (!is_token(token)) {
    return std::nullopt;
  }
  return Split{std::string(token), std::string(message.substr(kTokenLength))};
}

void PromptWords::heard(std::string_view token, std::string origin) {
  if (!is_token(token)) {
    return;
  }
  auto it = std::find_if(words_.begin(), words_.end(),
                         [&](const Word& word) { return word.token == token; });
  if (it != words_.end()) {
    // A repeated token can no longer be tied to one sender.
    it->spoiled = true;
    return;
  }
  words_.push_back({.token = std::string(token), .origin = std::move(origin)});
  // The oldest entry goes once more than kKept are held; a token dropped this way is treated as
  // new if heard again.
  if (words_.size() > kKept) {
    words_.pop_front();
  }
}

std::optional<std::string> PromptWords::take(std::string_view token) {
  auto it = std::find_if(words_.begin(), words_.end(),
                         [&](const Word& word) { return word.token == token; });
  if (it == words_.end() || it->spoiled || it->used) {
    return std::nullopt;
  }
  // Kept, used, so that the same token heard again later still counts for nobody.
  it->used = true;
  return it->origin;
}

// Also true for spoiled and used tokens still in the queue.
bool PromptWords::known(std::string_view token) const {
  return std::any_of(words_.begin(), words_.end(),
                     [&](const Word& word) { return word.token == token; });
}

}  // namespace webshell
