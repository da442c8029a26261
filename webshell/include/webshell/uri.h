#pragma once

// The one owner of URIs parsed with uriparser, and the reader of their parts.

#include <uriparser/Uri.h>

#include <memory>
#include <string_view>

namespace webshell {

struct UriFree {
  void operator()(UriUriA* uri) const {
    uriFreeUriMembersA(uri);
    delete uri;
  }
};

// Owns one parsed URI. Its parts point into the parsed text, which must outlive it.
using UriPtr = std::unique_ptr<UriUriA, UriFree>;

// The text parsed as one URI reference, or null when it is none.
inline UriPtr parse_uri(std::string_view text) {
  UriPtr uri(new UriUriA{});
  const char* error_position = nullptr;
  if (uriParseSingleUriExA(uri.get(), text.data(), text.data() + text.size(), &error_position) !=
      URI_SUCCESS) {
    // A failed parse leaves nothing of its own to free.
    delete uri.release();
    return nullptr;
  }
  return uri;
}

// The text of one part; empty for a part that is absent.
inline std::string_view text_of(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) {
    return {};
  }
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// Whether a part is given at all, though perhaps empty ("http://host:" has an empty port).
inline bool present(const UriTextRangeA& range) {
  return range.first != nullptr;
}

}  // namespace webshell
