#include "webshell/script_dialogs.h"

namespace webshell {

ScriptDialogAnswer answer_for(ScriptDialogKind kind) {
  switch (kind) {
    case ScriptDialogKind::kAlert:
      return ScriptDialogAnswer::kClose;
    case ScriptDialogKind::kConfirm:
      return ScriptDialogAnswer::kDecline;
    case ScriptDialogKind::kPrompt:
      return ScriptDialogAnswer::kAskPolicy;
    case ScriptDialogKind::kBeforeUnload:
      return ScriptDialogAnswer::kLeave;
  }
  return ScriptDialogAnswer::kDecline;
}

}  // namespace webshell
