#pragma once

#include <filesystem>
#include <string_view>

#include "webshell/error.h"

namespace webshell::paths {

// The running executable, from the kernel's view of this process.
Result<std::filesystem::path> executable();

// The directory that holds the running executable: where the shipped resources stand.
Result<std::filesystem::path> resource_directory();

// The fallback when the resolver has no resource directory: the layout of an application
// package, Contents/Resources beside the Contents/MacOS directory that holds the executable.
// The error says why the resolver failed (resolver_error) and why the fallback did too.
Result<std::filesystem::path> package_resource_directory(
    std::string_view product,
    std::string_view resolver_error,
    const Result<std::filesystem::path>& executable);

// The per-user data directory: $XDG_DATA_HOME, else ~/.local/share. Not joined with the
// application's identifier; callers do that.
Result<std::filesystem::path> user_data_directory();

// The system temporary directory as the system reports it ($TMPDIR, else /tmp).
Result<std::filesystem::path> temp_directory();

}  // namespace webshell::paths
