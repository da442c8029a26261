/*
 * Decides whether a page may invoke a shell command. resolve_permissions turns a PermissionSet
 * into ResolvedPermissions: it parses each remote origin pattern, expands the grants through a
 * Resolver that follows named permissions and their include lists, and records the
 * allowed-minus-denied commands together with every command any permission names. check_permission
 * admits a call only when its window label is listed, its origin and every ancestor origin are
 * admitted, and the command was granted. Patterns and origins both pass through parse_origin, so
 * scheme and host compare lowercased and anything beyond scheme, host and port disqualifies a
 * string.
 */
#include "webshell/permissions.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "webshell/assets.h"
#include "webshell/plugin.h"
#include "webshell/uri.h"

namespace webshell {

namespace {

// Every message this module produces.
constexpr auto kRefused = "the command {} is not allowed for window {} at origin {}";
// The frame message names the last entry of ancestor_origins.
constexpr auto kRefusedInFrame =
    "the command {} is not allowed for window {} at origin {} inside a page at origin {}";
constexpr auto kNoCommand = "the shell has no command {}";
constexpr auto kUnknownPermission = "permission set {} grants the unknown permission {}";
constexpr auto kIncludeCycle = "permission {} includes itself";
constexpr auto kBadPattern = "the origin pattern {} is not scheme://host with an optional port";

// ASCII-only lowercasing, independent of locale; bytes outside A-Z pass through unchanged.
std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return result;
}

// An origin as a URL parser sees it: scheme, registered name or IPv4 host, optional port.
// Anything else a string could carry (user information, a path, a query, a fragment, an IP
// literal in brackets) makes it no tuple origin at all.
struct ParsedOrigin {
  std::string scheme;
  std::string host;
  std::optional<unsigned> port;
  // Set only while parsing a pattern that ended in ":*".
  bool any_port = false;
  bool wildcard_path = false;
};

std::optional<ParsedOrigin> parse_origin(std::string_view text, bool pattern) {
  ParsedOrigin result;
  std::string owned(text);
  if (pattern) {
    // The wildcards are not URL syntax: take them off before parsing.
    if (owned.ends_with("/*")) {
      owned.resize(owned.size() - 2);
      result.wildcard_path = true;
    }
    if (owned.ends_with(":*")) {
      owned.resize(owned.size() - 2);
      result.any_port = true;
    }
  }
  UriPtr parsed = parse_uri(owned);
  if (!parsed) {
    return std::nullopt;
  }
  const UriUriA& uri = *parsed;
  if (!present(uri.scheme) || !present(uri.hostText) || present(uri.userInfo) ||
      present(uri.query) || present(uri.fragment) || uri.pathHead != nullptr ||
      uri.hostData.ip6 != nullptr || present(uri.hostData.ipFuture) ||
      // "http://host/" carries an empty path segment; an origin has none.
      owned.ends_with("/")) {
    return std::nullopt;
  }
  result.scheme = lower(text_of(uri.scheme));
  result.host = lower(text_of(uri.hostText));
  if (result.host.empty()) {
    return std::nullopt;
  }
  if (std::string_view port = text_of(uri.portText); !port.empty()) {
    if (result.any_port) {
      return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::nullopt;
    }
    result.port = value;
  } else if (present(uri.portText)) {
    // "http://host:" names no port.
    return std::nullopt;
  }
  return result;
}

// Parsed once, on first use; a kBuiltInOrigin that does not parse is fatal.
const ParsedOrigin& built_in_origin() {
  static const ParsedOrigin origin = [] {
    auto parsed = parse_origin(kBuiltInOrigin, false);
    if (!parsed) {
      fatal("built-in origin");
    }
    return *parsed;
  }();
  return origin;
}

// Both ports are optionals, so an origin with an explicit port matches only an equal explicit
// port, and an origin without one matches only a built-in origin without one.
bool is_built_in(std::string_view origin) {
  auto parsed = parse_origin(origin, false);
  const ParsedOrigin& own = built_in_origin();
  return parsed && parsed->scheme == own.scheme && parsed->host == own.host &&
         parsed->port == own.port;
}

// Collects allow and deny lists across a permission and everything it includes; stack_ holds the
// chain of names currently being expanded.
class Resolver {
 public:
  Resolver(const std::vector<Permission>& layer, const std::vector<Permission>& application) {
    for (const auto* table : {&layer, &application}) {
      for (const auto& permission : *table) {
        // emplace never overwrites, so a layer permission shadows an application permission of the
        // same name.
        by_name_.emplace(permission.name, &permission);
      }
    }
  }

  // A name already on stack_ is a cycle (a includes b includes a fails at the second a); a name
  // reached again by a separate branch is merged again, which the sets absorb.
  Result<> expand(const std::string& set, const std::string& name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) {
      return fail(fmt::format(kUnknownPermission, set, name));
    }
    if (std::ranges::find(stack_, name) != stack_.end()) {
      return fail(fmt::format(kIncludeCycle, name));
    }
    const Permission& permission = *it->second;
    allowed_.insert(permission.allow.begin(), permission.allow.end());
    denied_.insert(permission.deny.begin(), permission.deny.end());
    stack_.push_back(name);
    for (const auto& included : permission.include) {
      if (auto expanded = expand(set, included); !expanded) {
        return expanded;
      }
    }
    stack_.pop_back();
    return {};
  }

  std::set<std::string, std::less<>> commands() const {
    std::set<std::string, std::less<>> result;
    // Deny wins wherever it came from: allowed {a, b} and denied {b} give {a}.
    std::ranges::set_difference(allowed_, denied_, std::inserter(result, result.end()));
    return result;
  }

 private:
  std::map<std::string, const Permission*, std::less<>> by_name_;
  std::vector<std::string> stack_;
  std::set<std::string, std::less<>> allowed_;
  std::set<std::string, std::less<>> denied_;
};

}  // namespace

Result<OriginPattern> parse_origin_pattern(std::string_view pattern) {
  auto parsed = parse_origin(pattern, true);
  if (!parsed) {
    return fail(fmt::format(kBadPattern, pattern));
  }
  return OriginPattern{parsed->scheme, parsed->host, parsed->port};
}

bool origin_matches(const OriginPattern& pattern, std::string_view origin) {
  auto parsed = parse_origin(origin, false);
  if (!parsed || parsed->scheme != pattern.scheme || parsed->host != pattern.host) {
    return false;
  }
  // An empty pattern port accepts any port, including none; otherwise the origin's port must equal
  // it.
  return !pattern.port || parsed->port == pattern.port;
}

Result<ResolvedPermissions> resolve_permissions(const PermissionSet& set,
                                                const std::vector<Permission>& application) {
  ResolvedPermissions resolved;
  resolved.identifier = set.identifier;
  resolved.windows.insert(set.windows.begin(), set.windows.end());
  resolved.local_pages = set.local_pages;
  for (const auto& text : set.remote) {
    auto pattern = parse_origin_pattern(text);
    if (!pattern) {
      return std::unexpected(pattern.error());
    }
    resolved.remote.push_back(*std::move(pattern));
  }
  Resolver resolver(layer_permissions(), application);
  for (const auto& grant : set.grants) {
    if (auto expanded = resolver.expand(set.identifier, grant); !expanded) {
      return std::unexpected(expanded.error());
    }
  }
  resolved.commands = resolver.commands();
  // known gathers commands named anywhere in either table, granted or not, so check_permission can
  // tell a refused command from one that does not exist.
  for (const auto* table : {&layer_permissions(), &application}) {
    for (const auto& permission : *table) {
      resolved.known.insert(permission.allow.begin(), permission.allow.end());
      resolved.known.insert(permission.deny.begin(), permission.deny.end());
    }
  }
  return resolved;
}

bool origin_admitted(const ResolvedPermissions& permissions,
                     std::string_view origin,
                     const RemoteGate& remote_gate) {
  // The built-in origin is admitted by local_pages alone and bypasses remote_gate; any other
  // origin needs a pattern match and, when a gate is given, its approval.
  if (permissions.local_pages && is_built_in(origin)) {
    return true;
  }
  bool matches = std::ranges::any_of(permissions.remote, [&](const OriginPattern& pattern) {
    return origin_matches(pattern, origin);
  });
  return matches && (!remote_gate || remote_gate(origin));
}

Result<> check_permission(const ResolvedPermissions& permissions,
                          const Invocation& call,
                          const RemoteGate& remote_gate) {
  // Every ancestor frame must be admitted too, so an admitted page embedded in an unadmitted one
  // is refused.
  bool caller_admitted = permissions.windows.contains(call.window_label) &&
                         origin_admitted(permissions, call.origin, remote_gate) &&
                         std::ranges::all_of(call.ancestor_origins, [&](const std::string& origin) {
                           return origin_admitted(permissions, origin, remote_gate);
                         });
  if (caller_admitted && permissions.commands.contains(call.command)) {
    return {};
  }
  // Only a caller that may call learns which commands exist; everyone else is refused alike.
  if (caller_admitted && !permissions.known.contains(call.command)) {
    return fail(fmt::format(kNoCommand, call.command));
  }
  // A refusal inside frames names the last ancestor origin as well.
  if (!call.ancestor_origins.empty()) {
    return fail(fmt::format(kRefusedInFrame, call.command, call.window_label, call.origin,
                            call.ancestor_origins.back()));
  }
  return fail(fmt::format(kRefused, call.command, call.window_label, call.origin));
}

}  // namespace webshell
