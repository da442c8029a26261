#pragma once

#include <filesystem>

#include "webshell/error.h"

namespace webshell::paths {

// The running executable, from the kernel's view of this process.
Result<std::filesystem::path> executable();

// The directory that holds the running executable: where the shipped resources stand.
Result<std::filesystem::path> resource_directory();

// The per-user data directory: $XDG_DATA_HOME, else ~/.local/share. Not joined with the
// application's identifier; callers do that.
Result<std::filesystem::path> user_data_directory();

// The system temporary directory as the system reports it ($TMPDIR, else /tmp).
Result<std::filesystem::path> temp_directory();

}  // namespace webshell::paths
