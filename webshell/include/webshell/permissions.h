#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/error.h"

namespace webshell {

struct Invocation;

// A named permission: commands it admits, commands it refuses, and other permissions it
// brings along. Permissions come from generated tables, one per source of commands (the
// layer, each plug-in, the application).
struct Permission {
  std::string name;
  std::string description;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> include;
};

// Which pages in which windows may use which permissions.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;  // exact window labels
  bool local_pages = false;          // pages of the built-in asset origin
  std::vector<std::string> remote;   // origin patterns such as "http://127.0.0.1:*"
  std::vector<std::string> grants;   // permission names
};

// One allowed remote origin: scheme and host compared exactly, the port exactly or any.
struct OriginPattern {
  std::string scheme;
  std::string host;
  std::optional<unsigned> port;  // empty: any port
};

// A permission set with its grants expanded to commands. Refusals win over admissions.
struct ResolvedPermissions {
  std::string identifier;
  std::set<std::string, std::less<>> windows;
  bool local_pages = false;
  std::vector<OriginPattern> remote;
  std::set<std::string, std::less<>> commands;
  // Every command any permission names, granted or not: a command outside it does not exist.
  std::set<std::string, std::less<>> known;
};

// The layer's own permissions: its standard commands and those of its plug-ins.
const std::vector<Permission>& layer_permissions();

// Expands the grants of a set against the layer's permissions and the application's own.
// Fails on a name that no permission carries, a permission that includes itself, or an
// origin pattern that does not parse.
Result<ResolvedPermissions> resolve_permissions(const PermissionSet& set,
                                                const std::vector<Permission>& application);

// An origin pattern: "scheme://host", "scheme://host:port" or "scheme://host:*", optionally
// followed by "/*".
Result<OriginPattern> parse_origin_pattern(std::string_view pattern);

// Whether a frame's serialised origin is this pattern's. The origin is parsed; a value with
// user information, a path, a query or a fragment is no origin and never matches.
bool origin_matches(const OriginPattern& pattern, std::string_view origin);

// The permission check of every page call: the command must be granted, the window one of the
// set's, and the calling frame's origin (and, for a call from a subframe, the origin of every
// frame around it) the built-in asset origin or one of the remote patterns. The error is the
// refusal the page receives; a caller that may call answers a command no permission names
// with a sentence saying the shell has no such command.
// remote_gate, when given, narrows the remote patterns at run time: a remote origin must also
// pass it (the built-in origin never needs to).
using RemoteGate = std::function<bool(std::string_view origin)>;
Result<> check_permission(const ResolvedPermissions& permissions,
                          const Invocation& call,
                          const RemoteGate& remote_gate = {});

// Whether a frame of this origin may use the bridge under the set and the gate.
bool origin_admitted(const ResolvedPermissions& permissions,
                     std::string_view origin,
                     const RemoteGate& remote_gate = {});

}  // namespace webshell
