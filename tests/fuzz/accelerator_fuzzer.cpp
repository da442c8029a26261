// Feeds any text to the accelerator reader and the check of keys a page may take. Whatever is
// read must read the same again: the reader is a function of its text alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webshell/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keys = webshell::parse_accelerator(text);
  if (!keys) {
    return 0;
  }
  auto again = webshell::parse_accelerator(text);
  if (!again || !(*again == *keys)) {
    std::abort();
  }
  (void)webshell::check_page_accelerator(text, *keys);
  return 0;
}
