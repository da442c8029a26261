/*
 * Resolves the shell's permission set against its permission list through webshell.
 */
#include "permission_set.h"

namespace korvane {

webshell::Result<webshell::ResolvedPermissions> resolve_shell_permissions() {
  return webshell::resolve_permissions(shell_permission_set(), shell_permissions());
}

}  // namespace korvane
