/*
 * Prints one formatted line on standard error, with the product name filling the first
 * placeholder, then flushes it.
 */
#include "report.h"

#include <cstdio>

#include <fmt/format.h>

#include "shell_config.h"

namespace korvane {

void report(std::string_view line, std::string_view message) {
  fmt::print(stderr, fmt::runtime(line), config::kProductName, message);
  std::fflush(stderr);
}

}  // namespace korvane
