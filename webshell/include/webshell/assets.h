#pragma once

#include <string_view>

namespace webshell {

// The origin from which the pages built into the executable are served. Pages on it are local
// pages: the permission set may admit them like the application's own server.
inline constexpr std::string_view kBuiltInScheme = "shell";
inline constexpr std::string_view kBuiltInOrigin = "shell://localhost";

}  // namespace webshell
