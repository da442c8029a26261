/*
 * Writes JSON receipts of the native window's dimensions and content zoom, each with a fixed
 * evidence-boundary sentence that limits what it proves. The format functions build the text and
 * the write functions pass it to webshell::replace_file. install_dimension_receipt writes the
 * dimension receipt into the data root once, then again from a window listener on every resize or
 * scale change. Only the first write's failure is returned; later failures go to standard error.
 */
#include "receipts.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "console_window.h"
#include "data_root.h"
#include "report.h"
#include "webshell/atomic_file.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWindowReceiptFailed = "{} native window receipt failed: {}\n";

constexpr std::string_view kZoomEvidence =
    "test-root-only native content-zoom command result; proves the packaged shell applied the "
    "requested factor, not visual reflow, assistive-technology output, or human comprehension";
constexpr std::string_view kDimensionEvidence =
    "test-root-only native window dimensions; not a visual, zoom, assistive-technology, or "
    "human-comprehension receipt";

}  // namespace

std::string format_dimension_receipt(std::uint32_t physical_width,
                                     std::uint32_t physical_height,
                                     double scale_factor) {
  // Logical size is physical size divided by scale: 2560 by 1440 at 2.0 gives [1280.000, 720.000].
  // The declared minimum comes from the console window's minimum size, printed to one decimal.
  // Doubled braces are literal JSON braces.
  return fmt::format(
      "{{\n"
      "  \"schema\": 1,\n"
      "  \"evidence_boundary\": \"{}\",\n"
      "  \"declared_minimum_logical\": [{:.1f}, {:.1f}],\n"
      "  \"observed_physical\": [{}, {}],\n"
      "  \"observed_logical\": [{:.3f}, {:.3f}],\n"
      "  \"scale_factor\": {:.3f}\n"
      "}}\n",
      kDimensionEvidence, kConsoleMinimumSize.width, kConsoleMinimumSize.height, physical_width,
      physical_height, physical_width / scale_factor, physical_height / scale_factor, scale_factor);
}

std::string format_zoom_receipt(std::string_view command, double factor) {
  // Rounded and clamped to 0..65535 so the cast to uint16 cannot wrap: 1.25 gives 125, and a
  // negative factor gives 0.
  double percent = std::clamp(std::round(factor * 100.0), 0.0, 65535.0);
  return fmt::format(
      "{{\n"
      "  \"schema\": 1,\n"
      "  \"evidence_boundary\": \"{}\",\n"
      "  \"command\": \"{}\",\n"
      "  \"zoom_factor\": {:.2f},\n"
      "  \"zoom_percent\": {}\n"
      "}}\n",
      kZoomEvidence, command, factor, static_cast<std::uint16_t>(percent));
}

webshell::Result<> write_dimension_receipt(const fs::path& path,
                                           std::uint32_t physical_width,
                                           std::uint32_t physical_height,
                                           double scale_factor) {
  return webshell::replace_file(
      path, format_dimension_receipt(physical_width, physical_height, scale_factor));
}

webshell::Result<> write_zoom_receipt(const fs::path& path,
                                      std::string_view command,
                                      double factor) {
  return webshell::replace_file(path, format_zoom_receipt(command, factor));
}

webshell::Result<> install_dimension_receipt(webshell::App& app, const webshell::Window& window) {
  // Outside a test run this returns success without writing anything or installing a listener.
  if (!test_root_present()) {
    return {};
  }
  auto root = app.data_root();
  if (!root) {
    return std::unexpected(root.error());
  }
  fs::path receipt = *root / std::string(kDimensionReceiptName);
  auto size = window.inner_size();
  if (!size) {
    return std::unexpected(size.error());
  }
  auto scale = window.scale_factor();
  if (!scale) {
    return std::unexpected(scale.error());
  }
  // The first receipt is written before the listener exists; if that write fails, the error is
  // returned and no listener is added.
  if (auto written = write_dimension_receipt(receipt, size->width, size->height, *scale);
      !written) {
    return written;
  }
  // The window handle and receipt path are captured by value, so the listener does not depend on
  // this call's locals.
  window.listen([window, receipt](const webshell::WindowEvent& event) {
    using Kind = webshell::WindowEvent::Kind;
    webshell::Result<> written;
    if (event.kind == Kind::kResized) {
      // A resize event carries no scale factor, so the window's current one is read, with 1.0 when
      // that read fails.
      double scale = window.scale_factor().value_or(1.0);
      written = write_dimension_receipt(receipt, event.size.width, event.size.height, scale);
    } else if (event.kind == Kind::kScaleFactorChanged) {
      written =
          write_dimension_receipt(receipt, event.size.width, event.size.height, event.scale_factor);
    }
    // Other event kinds leave written default-constructed, which is success, so nothing is written
    // or reported.
    if (!written) {
      report(kWindowReceiptFailed, written.error().message);
    }
  });
  return {};
}

}  // namespace korvane
