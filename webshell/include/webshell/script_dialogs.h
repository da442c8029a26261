#pragma once

// What a page's script dialogs answer when they reach the engine. The shell's own pages have
// alert() and confirm() replaced by the page API's script, so a dialog that gets here comes
// from a frame that went around it; none stands over the console as the engine's own box.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {

enum class ScriptDialogKind { kAlert, kConfirm, kPrompt, kBeforeUnload };

enum class ScriptDialogAnswer {
  kClose,    // alert(): closed at once, nothing shown
  kDecline,  // confirm() reads false
  // prompt(): shown to the operator only when the backend knows which frame asks and the
  // policy allows that frame's origin (WebPolicy::allow_prompt); otherwise it reads null.
  kAskPolicy,
  // beforeunload: the page is left. A leave-page guard never holds up the shell's own
  // navigations (Refresh, the stopped page, the move to a restarted service).
  kLeave,
};

ScriptDialogAnswer answer_for(ScriptDialogKind kind);

// Which frame asks for a prompt, where the engine's dialog does not say: just before it calls
// the engine's prompt(), a frame sends a fresh random token through its own way to the shell,
// whose origin the engine gives (never the message), and the engine's dialog carries the same
// token at the head of its message. The word and the dialog may come in either order; each
// word is used once. A page chooses its own token, never the origin it is heard with.
class PromptWords {
 public:
  // Hexadecimal digits (lower case) of 128 random bits.
  static constexpr std::size_t kTokenLength = 32;
  // Words kept for dialogs that have not come: one whose prompt never came (the engine drops
  // some, e.g. while a page unloads) goes once this many newer ones have been heard.
  static constexpr std::size_t kKept = 16;

  // The token at the head of a dialog's message and the page's own message after it; nothing
  // when the message does not start with a token.
  struct Split {
    std::string token;
    std::string message;
  };
  static std::optional<Split> split(std::string_view message);

  // A frame's word: its token and where the engine says it came from (the frame's origin or
  // address). A token that is not one, and a token heard a second time (from anywhere), counts
  // for nobody: its dialog reads null.
  void heard(std::string_view token, std::string origin);
  // Where the word that came with token was heard from; the word is used up. Nothing when no
  // usable word came.
  std::optional<std::string> take(std::string_view token);
  // Whether a word with token has been heard, used or not (a dialog that came first waits
  // only for a token nobody has said yet).
  bool known(std::string_view token) const;

 private:
  struct Word {
    std::string token;
    std::string origin;
    bool spoiled = false;  // heard more than once
    bool used = false;
  };
  std::deque<Word> words_;
};

}  // namespace webshell
