#include "webshell/paths.h"

#include <system_error>

#include <fmt/format.h>

// Path logic alone, the same on every platform: the resources stand beside the executable, or
// in an application package's resource folder.
namespace webshell::paths {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoExecutable =
    "the resource resolver reported {}, and the running executable could not be identified: {}";
constexpr std::string_view kNotInPackage =
    "the resource resolver reported {}, and the running executable is not inside a macOS "
    "Contents/MacOS directory: {}";
constexpr std::string_view kNoResources =
    "{}'s resource directory is missing at {}; the resource resolver reported {}";

bool directory_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

Result<fs::path> resource_directory() {
  auto self = executable();
  if (!self) {
    return std::unexpected(self.error());
  }
  return self->parent_path();
}

Result<fs::path> package_resource_directory(std::string_view product,
                                            std::string_view resolver_error,
                                            const Result<fs::path>& executable) {
  if (!executable) {
    return fail(
        fmt::format(fmt::runtime(kNoExecutable), resolver_error, executable.error().message));
  }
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

}  // namespace webshell::paths
