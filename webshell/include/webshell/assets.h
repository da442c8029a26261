#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webshell/error.h"
#include "webshell/window.h"

namespace webshell {

// The origin from which the pages built into the executable are served. Pages on it are local
// pages: the permission set may admit them like the application's own server.
inline constexpr std::string_view kBuiltInScheme = "shell";
inline constexpr std::string_view kBuiltInOrigin = "shell://localhost";
inline constexpr std::string_view kBuiltInHost = "localhost";

// Written as the nonce attribute of a built-in page's style element; every response replaces it
// with that response's own nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__WEBSHELL_STYLE_NONCE__";

// Answers any built-in path that names no page.
inline constexpr std::string_view kPlaceholderPagePath = "/index.html";

// A built-in page's link to an address under this path asks the application to act (a Reload
// or a Restart button) without any script on the page; the engine never loads such an address.
inline constexpr std::string_view kBuiltInActionPrefix = "/do/";

// Where a built-in page shows a value of its own address's query: "__WEBSHELL_QUERY_reason__"
// becomes the value of "reason", HTML-escaped, or nothing when the query has no such key.
inline constexpr std::string_view kQueryPlaceholderStart = "__WEBSHELL_QUERY_";
inline constexpr std::string_view kQueryPlaceholderEnd = "__";

// One HTML page embedded in the executable, compressed with Brotli.
struct BuiltInPage {
  std::string path;                          // absolute, e.g. "/startup-error.html"
  std::span<const std::uint8_t> compressed;  // static storage
};

struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The page of an absolute path; a path without ".html" finds its page too. Any other path, the
// root included, finds the placeholder page. Null only when the table has no placeholder.
const BuiltInPage* find_built_in_page(std::span<const BuiltInPage> pages, std::string_view path);

Result<std::string> decompress_brotli(std::span<const std::uint8_t> compressed);

// A fresh nonce from the operating system's random source: 144 bits, base64.
Result<std::string> make_nonce();

// The policy with the nonce admitted in style-src (added to default-src's sources when the
// policy has no style-src of its own).
std::string policy_with_style_nonce(std::string_view policy, std::string_view nonce);

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// A built-in page's path with the values form-encoded as its query, for WindowUrl::built_in.
std::string built_in_path(std::string_view path, const QueryValues& values);

// The action a built-in path names ("restart-service" for "/do/restart-service"), if any.
std::optional<std::string> built_in_action(std::string_view path);

// The window address for a page address as the engine reports it: built-in addresses become
// built-in paths again, everything else stays external.
WindowUrl window_url_of(std::string_view address);

// Whether an address the engine reports shows the built-in page at path, whatever its query or
// fragment.
bool shows_built_in_page(std::string_view address, std::string_view path);

// The response to a request for a built-in path: the page with a fresh style nonce and the
// query's values in their places, sent under the policy that admits exactly that nonce.
// query is the address's raw query, without "?".
Result<AssetResponse> serve_built_in(std::span<const BuiltInPage> pages,
                                     std::string_view policy,
                                     std::string_view path,
                                     std::string_view query = {});

}  // namespace webshell
