#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "shell_config.h"

namespace korvane {

// Prints one line on standard error at once: line is a format whose first "{}" takes the
// product name and the following ones take the arguments, in order.
template <typename... Args>
void report(std::string_view line, const Args&... args) {
  fmt::print(stderr, fmt::runtime(line), config::kProductName, args...);
  std::fflush(stderr);
}

}  // namespace korvane
