#pragma once

#include "webshell/plugin.h"

namespace webshell {

// Native message boxes and file dialogs for pages.
class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
};

}  // namespace webshell
