/*
 * Keeps a per-thread stack of DeferredOpening scopes linked through outer_. open_later hands the
 * opening to the innermost scope's later_ callback, or returns false when no scope is active so
 * the caller opens at once.
 */
#include "opener_win32.h"

#include <cstdio>
#include <utility>

#include "webshell/process.h"

namespace webshell::win32 {

namespace {
thread_local DeferredOpening* innermost = nullptr;
}  // namespace

DeferredOpening::DeferredOpening(std::function<void(std::function<void()>)> later)
    : outer_(innermost), later_(std::move(later)) {
  innermost = this;
}

DeferredOpening::~DeferredOpening() {
  // Restores the enclosing scope, so nested scopes must end in the reverse order of their
  // construction.
  innermost = outer_;
}

bool open_later(const std::string& uri, Unregistered unregistered) {
  if (innermost == nullptr) {
    return false;
  }
  innermost->later_([uri, unregistered] {
    // Run from the loop, outside any handler: open_externally opens it now.
    if (auto opened = open_externally(uri, unregistered); !opened) {
      std::fprintf(stderr, "%s\n", opened.error().message.c_str());
      std::fflush(stderr);
    }
  });
  return true;
}

}  // namespace webshell::win32
