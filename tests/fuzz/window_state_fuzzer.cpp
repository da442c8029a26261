// Feeds any bytes to the window state file reader. A file it accepts must come back from the
// writer unchanged: what one run saves, the next run reads as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webshell/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = webshell::parse_window_state(text);
  if (!records) {
    return 0;
  }
  auto again = webshell::parse_window_state(webshell::format_window_state(*records));
  if (!again || *again != *records) {
    std::abort();
  }
  return 0;
}
