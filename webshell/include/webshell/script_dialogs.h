#pragma once

// What a page's script dialogs answer when they reach the engine. The shell's own pages have
// alert() and confirm() replaced by the page API's script, so a dialog that gets here comes
// from a frame that went around it; none stands over the console as the engine's own box.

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

}  // namespace webshell
