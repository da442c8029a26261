/*
 * Locates the running executable, the per-user data directory and the system temporary directory.
 * Each is returned as a Result that carries a readable message on failure.
 */
#include "webshell/paths.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace webshell::paths {

namespace fs = std::filesystem;

Result<fs::path> executable() {
  std::error_code error;
  // On Linux /proc/self/exe is a symbolic link to the running program's file.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(fmt::format("could not identify the running executable: {}", error.message()));
  }
  return self;
}

// XDG_DATA_HOME wins when absolute; otherwise HOME=/home/u gives /home/u/.local/share. A relative
// HOME is refused like a missing one.
Result<fs::path> user_data_directory() {
  // An XDG variable that is empty or relative is to be ignored.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && fs::path(data_home).is_absolute()) {
    return fs::path(data_home);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || !fs::path(home).is_absolute()) {
    return fail("the per-user data directory is unknown: neither XDG_DATA_HOME nor HOME is set");
  }
  return fs::path(home) / ".local" / "share";
}

Result<fs::path> temp_directory() {
  std::error_code error;
  // Fails when the path found does not exist or is not a directory.
  fs::path temp = fs::temp_directory_path(error);
  if (error) {
    return fail(fmt::format("the system temporary directory is unavailable: {}", error.message()));
  }
  return temp;
}

}  // namespace webshell::paths
