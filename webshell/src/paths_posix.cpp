/*
 * Resolves the filesystem locations the shell needs on POSIX systems: the running executable
 * through /proc/self/exe, a resource directory beside it, a Contents/Resources directory derived
 * from an executable path, the per-user data directory by XDG rules, and the system temporary
 * directory. Each function returns a Result and turns an error_code or an unusable environment
 * variable into a formatted failure instead of throwing. The caller of package_resource_directory
 * supplies the executable Result and the resolver's own error text, and every message it returns
 * carries both.
 */
#include "webshell/paths.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace webshell::paths {

namespace fs = std::filesystem;

namespace {

// These format strings are string_view constants, not literals, so each use wraps them in
// fmt::runtime and the placeholders are checked only when formatted.
constexpr std::string_view kNoExecutable =
    "the resource resolver reported {}, and the running executable could not be identified: {}";
constexpr std::string_view kNotInPackage =
    "the resource resolver reported {}, and the running executable is not inside a macOS "
    "Contents/MacOS directory: {}";
constexpr std::string_view kNoResources =
    "{}'s resource directory is missing at {}; the resource resolver reported {}";

// The error_code overload makes a missing or unreadable path yield false instead of throwing.
bool directory_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

Result<fs::path> executable() {
  std::error_code error;
  // Where /proc is not mounted, the symlink cannot be read and the error branch reports it.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(fmt::format("could not identify the running executable: {}", error.message()));
  }
  return self;
}

Result<fs::path> resource_directory() {
  auto self = executable();
  if (!self) {
    return std::unexpected(self.error());
  }
  // The directory holding the executable: /opt/app/bin/webshell gives /opt/app/bin.
  return self->parent_path();
}

Result<fs::path> package_resource_directory(std::string_view product,
                                            std::string_view resolver_error,
                                            const Result<fs::path>& executable) {
  if (!executable) {
    return fail(
        fmt::format(fmt::runtime(kNoExecutable), resolver_error, executable.error().message));
  }
  // For /A.app/Contents/MacOS/a, parent is /A.app/Contents/MacOS and grandparent is
  // /A.app/Contents, so resources resolve to /A.app/Contents/Resources; only the existence of
  // these directories is checked, not their names.
  fs::path parent = executable->parent_path();
  fs::path grandparent = parent.parent_path();
  // A path directly under the root has no grandparent of its own ("/" is its own parent).
  bool has_parents = executable->has_parent_path() && parent.has_parent_path() &&
                     parent != parent.root_path() && directory_exists(parent) &&
                     directory_exists(grandparent);
  if (!has_parents) {
    return fail(fmt::format(fmt::runtime(kNotInPackage), resolver_error, executable->string()));
  }
  fs::path resources = grandparent / "Resources";
  if (!directory_exists(resources)) {
    return fail(
        fmt::format(fmt::runtime(kNoResources), product, resources.string(), resolver_error));
  }
  return resources;
}

Result<fs::path> user_data_directory() {
  // An XDG variable that is empty or relative is to be ignored.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && fs::path(data_home).is_absolute()) {
    return fs::path(data_home);
  }
  const char* home = std::getenv("HOME");
  // An empty HOME is rejected too, because an empty path is not absolute.
  if (home == nullptr || !fs::path(home).is_absolute()) {
    return fail("the per-user data directory is unknown: neither XDG_DATA_HOME nor HOME is set");
  }
  // HOME=/home/u gives /home/u/.local/share.
  return fs::path(home) / ".local" / "share";
}

Result<fs::path> temp_directory() {
  std::error_code error;
  // The error_code overload reports an unusable temporary directory through error rather than an
  // exception.
  fs::path temp = fs::temp_directory_path(error);
  if (error) {
    return fail(fmt::format("the system temporary directory is unavailable: {}", error.message()));
  }
  return temp;
}

}  // namespace webshell::paths
