#include "zoom.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>

#include "app_state.h"
#include "console_window.h"
#include "receipts.h"
#include "report.h"

namespace korvane {

namespace {

constexpr std::string_view kReceiptFailed = "{} native zoom receipt failed: {}\n";

enum class Direction { kIn, kOut };

std::size_t current_step(double factor) {
  for (std::size_t i = 0; i < ZOOM_STEPS.size(); ++i) {
    if (std::abs(ZOOM_STEPS[i] - factor) < std::numeric_limits<double>::epsilon()) {
      return i;
    }
  }
  // Only this operation stores the factor, and only ladder values; should that ever break,
  // continue from the nearest step rather than jump to an end of the ladder.
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < ZOOM_STEPS.size(); ++i) {
    if (std::abs(ZOOM_STEPS[i] - factor) < std::abs(ZOOM_STEPS[nearest] - factor)) {
      nearest = i;
    }
  }
  return nearest;
}

double next_step(double factor, Direction direction) {
  std::size_t index = current_step(factor);
  if (direction == Direction::kIn) {
    return ZOOM_STEPS[std::min(index + 1, ZOOM_STEPS.size() - 1)];
  }
  return ZOOM_STEPS[index == 0 ? 0 : index - 1];
}

std::optional<double> new_factor(std::string_view command, double current) {
  if (command == "actual-size") {
    return 1.0;
  }
  if (command == "zoom-in") {
    return next_step(current, Direction::kIn);
  }
  if (command == "zoom-out") {
    return next_step(current, Direction::kOut);
  }
  return std::nullopt;
}

double read_factor(ZoomLevel& level) {
  std::lock_guard lock(level.mutex);
  return level.factor;
}

void store_factor(ZoomLevel& level, double factor) {
  std::lock_guard lock(level.mutex);
  level.factor = factor;
}

}  // namespace

webshell::Result<> apply_zoom_command(
    webshell::App& app,
    std::string_view command,
    const std::optional<std::filesystem::path>& zoom_receipt_path) {
  auto& level = app.state<ZoomLevel>();
  auto factor = new_factor(command, read_factor(level));
  if (!factor) {
    return {};
  }
  auto target = working_window(app);
  if (!target) {
    return {};
  }
  // The lock is not held here: the web view may run the event loop while it changes.
  if (auto zoomed = target->set_zoom(*factor); !zoomed) {
    return zoomed;
  }
  store_factor(level, *factor);
  if (zoom_receipt_path) {
    if (auto written = write_zoom_receipt(*zoom_receipt_path, command, *factor); !written) {
      report(kReceiptFailed, written.error().message);
    }
  }
  return {};
}

}  // namespace korvane
