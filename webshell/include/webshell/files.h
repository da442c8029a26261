#pragma once

#include <filesystem>

#include "webshell/error.h"

namespace webshell {

// Creates a directory with every missing parent; an existing directory is fine. The error names
// the directory and the system's reason.
Result<> make_directories(const std::filesystem::path& path);

}  // namespace webshell
