/*
 * Turns an errno value into the C library's text for it, and aborts with a message on stderr.
 */
#include "webshell/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webshell {

std::string system_error_text(int error_number) {
  return std::strerror(error_number);
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace webshell
