#pragma once

#include <filesystem>
#include <string_view>

#include "webshell/error.h"

namespace webshell {

// Replaces the file at path with content in one step: the text goes to a temporary file in the
// same directory, is flushed to the disk and then renamed over the old file, so a crash or a
// full disk leaves either the old file or the new one, never a part of either. The directory
// must exist.
// The file gets the mode a plain create gives: readable by all unless the umask says otherwise.
Result<> replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace webshell
