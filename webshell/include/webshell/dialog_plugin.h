#pragma once

#include "webshell/plugin.h"

namespace webshell {

// Native message boxes and file dialogs for pages: "dialog.message" (message, title, kind),
// "dialog.open" (title, defaultPath, multiple, directory) and "dialog.save" (title,
// defaultPath). Asking the user a question is not offered: a page's confirm() has no command
// to reach.
class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  CommandResult invoke(App& app, const Invocation& call) override;
  bool invoke_later(App& app, const Invocation& call, const InvokeReply& reply) override;
};

}  // namespace webshell
