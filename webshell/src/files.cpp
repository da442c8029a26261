/*
 * Creates a directory and any missing parents, reporting failure with the path and the
 * filesystem's reason.
 */
#include "webshell/files.h"

#include <system_error>

#include <fmt/format.h>

namespace webshell {

Result<> make_directories(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    return fail(fmt::format("could not create directory {}: {}", path.string(), error.message()));
  }
  return {};
}

}  // namespace webshell
