/*
 * Serves the application's built-in pages, stored Brotli-compressed: a path is resolved to a page
 * (trying an added ".html" and then the placeholder page), decompressed, given a fresh random
 * style nonce, filled with HTML-escaped values from the request's query, and paired with a
 * Content-Security-Policy header whose style rules admit that nonce. Other helpers compose a
 * built-in address with a form-encoded query, tell built-in addresses from external ones, and pick
 * out the action named by a built-in path.
 */
#include "webshell/assets.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <uriparser/Uri.h>

#include "webshell/random.h"

namespace webshell {

namespace {

constexpr std::string_view kHtmlSuffix = ".html";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kPolicyHeader = "Content-Security-Policy";
// Eighteen bytes are six whole three-byte groups, which encode as 24 characters.
constexpr std::size_t kNonceBytes = 18;  // 144 bits

constexpr std::string_view kNoPage = "no built-in page answers {}";
constexpr std::string_view kDamaged = "the built-in page {} could not be decompressed";
constexpr std::string_view kDecodeFailed = "Brotli data is damaged: {}";
constexpr std::string_view kTruncated = "Brotli data ends early";
constexpr std::string_view kNoRandom = "could not read the system random source: {}";

// Whole three-byte groups only: the nonce never needs padding.
template <std::size_t N>
requires(N % 3 == 0) std::string base64(const std::array<std::uint8_t, N>& bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < N; i += 3) {
    // Three bytes form a 24-bit group read as four 6-bit indices from the top: bytes 00 00 01 give
    // indices 0, 0, 0, 1, which is "AAAB".
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) {
      text += kAlphabet[(group >> shift) & 0x3F];
    }
  }
  return text;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f";
  auto first = text.find_first_not_of(kSpace);
  // Empty or all-blank text gives an empty view; otherwise blanks at both ends are cut, so " a b "
  // becomes "a b".
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Directive names are case-insensitive.
bool names_directive(std::string_view directive, std::string_view name) {
  // The head runs to the first blank; ranges::equal also needs equal lengths, so "style-src-elem"
  // never matches "style-src". Only the directive is lowered, so name must be given in lowercase.
  std::string_view head = directive.substr(0, directive.find_first_of(" \t"));
  return std::ranges::equal(
      head, name, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing from is not replaced
  // again and the loop always ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Both quote marks are escaped, so a value can sit in text or in a single- or double-quoted
// attribute.
std::string html_escaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The form-decoded pairs of a query; a key without "=" has an empty value. A query that does
// not parse yields nothing, so its page shows no values at all.
QueryValues decoded_query(std::string_view query) {
  QueryValues values;
  if (query.empty()) {
    return values;
  }
  UriQueryListA* list = nullptr;
  int count = 0;
  // URI_TRUE turns "+" into a space as form encoding does, and line breaks are left as they are;
  // repeated keys are all kept in order.
  if (uriDissectQueryMallocExA(&list, &count, query.data(), query.data() + query.size(), URI_TRUE,
                               URI_BR_DONT_TOUCH) != URI_SUCCESS) {
    return values;
  }
  for (const UriQueryListA* item = list; item != nullptr; item = item->next) {
    values.emplace_back(item->key, item->value != nullptr ? item->value : "");
  }
  uriFreeQueryListA(list);
  return values;
}

// Replaces each query placeholder by its escaped value; the page's own text is not searched
// again, so a value that looks like a placeholder stays as it is.
std::string with_query_values(std::string_view page, const QueryValues& values) {
  std::string filled;
  std::size_t at = 0;
  for (;;) {
    // A start without a matching end is copied out unchanged with the rest of the page.
    auto start = page.find(kQueryPlaceholderStart, at);
    auto name_start = start + kQueryPlaceholderStart.size();
    auto end =
        start == std::string_view::npos ? start : page.find(kQueryPlaceholderEnd, name_start);
    if (end == std::string_view::npos) {
      filled.append(page.substr(at));
      return filled;
    }
    filled.append(page.substr(at, start - at));
    std::string_view name = page.substr(name_start, end - name_start);
    // A name missing from the query leaves nothing in its place; with repeated keys the first
    // value is used.
    auto value = std::ranges::find(values, name, &QueryValues::value_type::first);
    if (value != values.end()) {
      filled += html_escaped(value->second);
    }
    at = end + kQueryPlaceholderEnd.size();
  }
}

}  // namespace

std::string built_in_path(std::string_view path, const QueryValues& values) {
  // With no values the path is returned unchanged, without a "?".
  if (values.empty()) {
    return std::string(path);
  }
  // The list points into values' strings and into its own elements, so it is built in place and
  // used only within this call.
  std::vector<UriQueryListA> list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    list[i] = {values[i].first.c_str(), values[i].second.c_str(),
               i + 1 < values.size() ? &list[i + 1] : nullptr};
  }
  char* query = nullptr;
  // URI_TRUE writes spaces as "+", so {"q", "x y"} on "/a.html" gives "/a.html?q=x+y".
  if (uriComposeQueryMallocExA(&query, list.data(), URI_TRUE, URI_FALSE) != URI_SUCCESS) {
    fatal("form-encoding a built-in page's query");
  }
  std::string address = fmt::format("{}?{}", path, query);
  std::free(query);
  return address;
}

WindowUrl window_url_of(std::string_view address) {
  std::string origin(kBuiltInOrigin);
  // Only the origin followed by "/" is built-in; the bare origin is treated as external.
  if (address.starts_with(origin + "/")) {
    return WindowUrl::built_in(std::string(address.substr(origin.size())));
  }
  return WindowUrl::external(std::string(address));
}

bool shows_built_in_page(std::string_view address, std::string_view path) {
  WindowUrl url = window_url_of(address);
  if (url.kind != WindowUrl::Kind::kBuiltIn || !url.value.starts_with(path)) {
    return false;
  }
  std::string_view rest = std::string_view(url.value).substr(path.size());
  // The path must end at a boundary: "/a.html" matches "/a.html?x=1" and "/a.html#top" but not
  // "/a.html2".
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> built_in_action(std::string_view path) {
  // The prefix alone names no action and gives nullopt.
  if (!path.starts_with(kBuiltInActionPrefix) || path.size() == kBuiltInActionPrefix.size()) {
    return std::nullopt;
  }
  return std::string(path.substr(kBuiltInActionPrefix.size()));
}

const BuiltInPage* find_built_in_page(std::span<const BuiltInPage> pages, std::string_view path) {
  auto lookup = [&](std::string_view key) -> const BuiltInPage* {
    auto it = std::ranges::find(pages, key, &BuiltInPage::path);
    return it == pages.end() ? nullptr : &*it;
  };
  // An exact path wins; then the path with ".html" added; then the placeholder page. nullptr comes
  // back only when the placeholder page is missing too.
  if (const BuiltInPage* page = lookup(path)) {
    return page;
  }
  if (!path.ends_with(kHtmlSuffix)) {
    if (const BuiltInPage* page = lookup(std::string(path) + std::string(kHtmlSuffix))) {
      return page;
    }
  }
  return lookup(kPlaceholderPagePath);
}

Result<std::string> decompress_brotli(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  std::string output;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  std::array<std::uint8_t, 16384> buffer;
  while (true) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Whatever the decoder wrote is kept before the result is judged, since a 16 KiB buffer may be
    // filled many times.
    output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole input was given at once, so asking for more means the data ends early.
        return fail(std::string(kTruncated));
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(
            fmt::format(fmt::runtime(kDecodeFailed),
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
  }
}

Result<std::string> make_nonce() {
  std::array<std::uint8_t, kNonceBytes> bytes;
  // A random-source failure is passed on with its message.
  if (auto filled = fill_random(bytes); !filled) {
    return fail(fmt::format(fmt::runtime(kNoRandom), filled.error().message));
  }
  return base64(bytes);
}

std::string policy_with_style_nonce(std::string_view policy, std::string_view nonce) {
  std::string source = fmt::format("'nonce-{}'", nonce);
  std::vector<std::string> directives;
  std::string_view default_sources;
  bool admitted = false;
  for (std::string_view rest = policy; !rest.empty();) {
    auto end = rest.find(';');
    std::string_view directive = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (directive.empty()) {
      continue;
    }
    // Only the first style-src gets the nonce; later ones are copied unchanged.
    if (names_directive(directive, "style-src") && !admitted) {
      // 'none' admits nothing and may not stand beside another source.
      std::string_view sources = trim(directive.substr(std::string_view("style-src").size()));
      directives.push_back(sources == "'none'" ? "style-src " + source
                                               : fmt::format("{} {}", directive, source));
      admitted = true;
      continue;
    }
    if (names_directive(directive, "default-src")) {
      default_sources = trim(directive.substr(std::string_view("default-src").size()));
    }
    // The default-src itself is kept: "default-src 'self'" becomes "default-src 'self'; style-src
    // 'self' 'nonce-…'".
    directives.emplace_back(directive);
  }
  // A policy with neither directive places no limit on styles, so nothing is added.
  if (!admitted && !default_sources.empty()) {
    // Without a style-src of its own the policy falls back to default-src; a nonce source added
    // there would govern scripts too, so styles get their own directive.
    directives.push_back(default_sources == "'none'"
                             ? "style-src " + source
                             : fmt::format("style-src {} {}", default_sources, source));
  }
  std::string joined;
  for (const auto& directive : directives) {
    // Empty directives were dropped, so the result has no stray separators.
    joined += joined.empty() ? directive : "; " + directive;
  }
  return joined;
}

Result<AssetResponse> serve_built_in(std::span<const BuiltInPage> pages,
                                     std::string_view policy,
                                     std::string_view path,
                                     std::string_view query) {
  const BuiltInPage* page = find_built_in_page(pages, path);
  if (page == nullptr) {
    return fail(fmt::format(fmt::runtime(kNoPage), path));
  }
  auto body = decompress_brotli(page->compressed);
  if (!body) {
    // The decoder's own message is replaced by the page's name.
    return fail(fmt::format(fmt::runtime(kDamaged), page->path));
  }
  // Each response gets its own nonce.
  auto nonce = make_nonce();
  if (!nonce) {
    return std::unexpected(nonce.error());
  }
  // The nonce goes in before query values, so a value holding the nonce placeholder stays literal
  // text.
  replace_all(*body, kStyleNoncePlaceholder, *nonce);
  *body = with_query_values(*body, decoded_query(query));

  // Every page found is answered as HTML with status 200, whatever its path.
  AssetResponse response{.status = 200, .mime_type = std::string(kHtmlType)};
  // With an empty policy no header is sent at all.
  if (!policy.empty()) {
    response.headers.emplace_back(kPolicyHeader, policy_with_style_nonce(policy, *nonce));
  }
  response.body = *std::move(body);
  return response;
}

}  // namespace webshell
