#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kTestRootVariable = "KORVANE_NATIVE_TEST_ROOT";
inline constexpr std::string_view kZoomReceiptName = "native-window-zoom.json";
inline constexpr std::string_view kDimensionReceiptName = "native-window-dimensions.json";

// Whether the process runs under a test root; an empty value counts as present.
bool test_root_present();

// The base of the database, the service's runtime files and the start-up diagnostic: the
// validated, canonical test root in a test run, else the per-user data directory joined with
// the bundle identifier. Derived afresh at every call; nothing is created outside a test run.
webshell::Result<std::filesystem::path> application_data_root(webshell::App& app);

// Writes the console window's dimension receipt now and after every resize or scale change.
// Does nothing outside a test run.
webshell::Result<> install_dimension_receipt(webshell::App& app, const webshell::Window& window);

std::string format_dimension_receipt(std::uint32_t physical_width,
                                     std::uint32_t physical_height,
                                     double scale_factor);
std::string format_zoom_receipt(std::string_view command, double factor);

webshell::Result<> write_dimension_receipt(const std::filesystem::path& path,
                                           std::uint32_t physical_width,
                                           std::uint32_t physical_height,
                                           double scale_factor);
webshell::Result<> write_zoom_receipt(const std::filesystem::path& path,
                                      std::string_view command,
                                      double factor);

}  // namespace korvane
