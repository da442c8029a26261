#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kZoomReceiptName = "native-window-zoom.json";
inline constexpr std::string_view kDimensionReceiptName = "native-window-dimensions.json";

// Writes the console window's dimension receipt into the data root now and after every resize
// or scale change. Does nothing outside a test run.
webshell::Result<> install_dimension_receipt(webshell::App& app, const webshell::Window& window);

std::string format_dimension_receipt(std::uint32_t physical_width,
                                     std::uint32_t physical_height,
                                     double scale_factor);
std::string format_zoom_receipt(std::string_view command, double factor);

// Each write replaces the whole file at once: a reader sees the old receipt or the new one,
// never an empty or half-written file.
webshell::Result<> write_dimension_receipt(const std::filesystem::path& path,
                                           std::uint32_t physical_width,
                                           std::uint32_t physical_height,
                                           double scale_factor);
webshell::Result<> write_zoom_receipt(const std::filesystem::path& path,
                                      std::string_view command,
                                      double factor);

}  // namespace korvane
