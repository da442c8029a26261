#pragma once

#include <vector>

#include "webshell/permissions.h"

namespace korvane {

// The shell's own permissions and its one permission set, generated from
// permissions/korvane.json when the project is configured.
const std::vector<webshell::Permission>& shell_permissions();
const webshell::PermissionSet& shell_permission_set();

// The set with its grants expanded against the platform layer's permissions and the shell's.
webshell::Result<webshell::ResolvedPermissions> resolve_shell_permissions();

}  // namespace korvane
