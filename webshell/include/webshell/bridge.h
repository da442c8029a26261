#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "webshell/error.h"

namespace webshell {

// The largest call a page may send: the JSON text of its command and arguments.
inline constexpr std::size_t kMaxCallBytes = 1024 * 1024;

// The version of this platform layer, as pages can read it.
inline constexpr std::string_view kLayerVersion = "0.1.0";

// A command's outcome as the page's promise receives it: the rejection text, or the value made
// JSON by convert. Success without a value is null.
template <class T, class Convert>
Result<nlohmann::json> to_page(const Result<T>& result, Convert convert) {
  if (!result) {
    return std::unexpected(result.error());
  }
  if constexpr (std::is_void_v<T>) {
    return convert();
  } else {
    return convert(*result);
  }
}
template <class T>
Result<nlohmann::json> to_page(const Result<T>& result) {
  if constexpr (std::is_void_v<T>) {
    return to_page(result, [] { return nlohmann::json(); });
  } else {
    // Copied out first: GCC 12 misreads the expected's storage when it converts in place.
    return to_page(result, [](const T& value) {
      T copy = value;
      return nlohmann::json(copy);
    });
  }
}

struct PageCall {
  std::string command;
  nlohmann::json arguments;
};

// Reads the JSON text a page's invoke() sends: {"command": text, "args": any}. Malformed,
// oversized or command-less text is refused with a sentence saying so.
Result<PageCall> parse_page_call(std::string_view text);

// The origin of an address as the engine serialises it ("http://127.0.0.1:8000"), or "null"
// for an address that has no tuple origin (about:blank, data:).
std::string origin_of(std::string_view url);

// The script every frame of every page gets in its own world: window.__SHELL__ with invoke()
// and the plug-ins' helpers, alert() and confirm() replaced.
std::string_view page_api_script();

}  // namespace webshell
