#pragma once

#include <string_view>

namespace korvane {

// Prints one line on standard error at once: line is a format whose first "{}" takes the
// product name and whose second takes the message.
void report(std::string_view line, std::string_view message);

}  // namespace korvane
