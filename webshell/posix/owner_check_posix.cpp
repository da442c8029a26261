/*
 * Accepts a path only if no group or other write bit is set and it belongs to the effective user
 * or root. It fails with a message when the path cannot be stat'ed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "webshell/posix.h"

namespace webshell {

Result<> check_only_owner_can_change(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows symbolic links, so the mode and owner checked are those of the target.
  if (stat(path.c_str(), &status) != 0) {
    return fail(fmt::format("{} cannot be read ({})", path.string(), std::strerror(errno)));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Masking with 07777 shows only permission and set-id bits, e.g. a group-writable file reports
    // 0664.
    return fail(fmt::format("{} is writable by users other than its owner (mode {:04o})",
                            path.string(), status.st_mode & 07777));
  }
  if (status.st_uid != geteuid() && status.st_uid != 0) {
    return fail(fmt::format("{} belongs to user {}, neither this user nor root", path.string(),
                            status.st_uid));
  }
  return {};
}

}  // namespace webshell
