// Feeds any text to the origin matcher, the origin pattern parser, the page-call reader and
// the address-to-origin step. Whatever the shell's loopback pattern admits must really be
// http on 127.0.0.1 with at most a port: no user information, other host, path or suffix.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webshell/bridge.h"
#include "webshell/permissions.h"

namespace {

bool loopback_origin(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!lower.starts_with(kPrefix)) {
    return false;
  }
  std::string_view rest = std::string_view(lower).substr(kPrefix.size());
  if (rest.empty()) {
    return true;
  }
  if (rest.front() != ':' || rest.size() == 1) {
    return false;
  }
  unsigned long port = 0;
  for (char c : rest.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const webshell::OriginPattern loopback =
      *webshell::parse_origin_pattern("http://127.0.0.1:*");

  if (webshell::origin_matches(loopback, text) && !loopback_origin(text)) {
    std::abort();
  }
  if (auto pattern = webshell::parse_origin_pattern(text)) {
    (void)webshell::origin_matches(*pattern, "http://127.0.0.1:8000");
  }
  std::string origin = webshell::origin_of(text);
  if (webshell::origin_matches(loopback, origin) && !loopback_origin(origin)) {
    std::abort();
  }
  (void)webshell::parse_page_call(text);
  return 0;
}
