#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

// The content zoom ladder, smallest first. Not evenly spaced; 0.67 is the double nearest 0.67.
inline constexpr std::array<double, 10> ZOOM_STEPS = {0.5, 0.67, 0.8, 1.0, 1.25,
                                                      1.5, 1.75, 2.0, 2.5, 3.0};

// Applies "zoom-in", "zoom-out" or "actual-size" to the window the operator works in (a focused
// Settings or Help window, else the console), moving the one factor shared by all windows.
// Other identifiers, and a run without a console or focused utility window, change nothing.
// In a test run the applied factor is also written to the zoom receipt at the given path.
webshell::Result<> apply_zoom_command(
    webshell::App& app,
    std::string_view command,
    const std::optional<std::filesystem::path>& zoom_receipt_path);

}  // namespace korvane
