#pragma once

// The desktop's opener (open_externally) asked for from inside a web engine's event handler,
// where it must not run: ShellExecute may show the system's own dialogs and pumps messages,
// and the engine waits on the handler. While a DeferredOpening lives on the thread, the opener
// is handed to the loop instead and runs once the handler has returned.

#include <functional>
#include <string>

#include "webshell/process.h"

namespace webshell::win32 {

class DeferredOpening {
 public:
  // later runs its work from the loop, after the current message has returned.
  explicit DeferredOpening(std::function<void(std::function<void()>)> later);
  ~DeferredOpening();
  DeferredOpening(const DeferredOpening&) = delete;
  DeferredOpening& operator=(const DeferredOpening&) = delete;

 private:
  DeferredOpening* outer_;
  std::function<void(std::function<void()>)> later_;
  friend bool open_later(const std::string& uri, Unregistered unregistered);
};

// For open_externally: true when a DeferredOpening took the address (it is opened later, and a
// failure then is told on standard error, since whoever asked has long returned).
bool open_later(const std::string& uri, Unregistered unregistered);

}  // namespace webshell::win32
