#pragma once

#include <filesystem>
#include <string_view>

namespace webshell {

// Whether the file at path holds exactly the expected bytes. Reads at most one byte more than
// expected, so a longer file cannot match however large it is; never follows a symbolic link
// in the last component and never blocks (a pipe put where the file belongs answers at once).
// A file that cannot be read answers false.
bool file_holds_exactly(const std::filesystem::path& path, std::string_view expected);

}  // namespace webshell
