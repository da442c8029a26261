/*
 * Fits a window's frame into a work area one axis at a time. fit_axis caps the inner length at
 * what the area leaves after the border and keeps it no smaller than the capped minimum. It then
 * moves the start so that the frame ends inside the area.
 */
#include "webshell/work_area.h"

#include <algorithm>

namespace webshell {

namespace {

// One axis: the inner minimum within what the area leaves (at least 1 where one was declared),
// the inner length, and where the frame starts.
struct Axis {
  std::int32_t minimum;
  std::int32_t inner;
  std::int32_t start;
};

Axis fit_axis(std::int32_t start,
              std::int32_t outer,
              std::int32_t border,
              std::int32_t declared_minimum,
              std::int32_t area_start,
              std::int32_t area_length) {
  std::int32_t room = area_length - border;
  std::int32_t minimum =
      declared_minimum > 0 ? std::clamp(room, 1, std::max(declared_minimum, 1)) : 0;
  // For example, with an area of 1000, a border of 16, a declared minimum of 200 and an outer
  // length of 1200: room is 984, minimum is 200, inner is 984 and the frame is 1000.
  std::int32_t inner = std::max(std::min(outer - border, room), minimum);
  std::int32_t frame = inner + border;
  // If the frame is longer than the area, the upper bound falls back to area_start, so the frame
  // starts there.
  std::int32_t placed =
      std::clamp(start, area_start, std::max(area_start, area_start + area_length - frame));
  return {minimum, inner, placed};
}

}  // namespace

WorkAreaFit fit_to_work_area(const ScreenRect& frame,
                             ScreenSize border,
                             ScreenSize minimum,
                             const ScreenRect& work) {
  Axis x = fit_axis(frame.x, frame.width, border.width, minimum.width, work.x, work.width);
  Axis y = fit_axis(frame.y, frame.height, border.height, minimum.height, work.y, work.height);
  return {
      .frame = {x.start, y.start, x.inner + border.width, y.inner + border.height},
      .inner = {x.inner, y.inner},
      .minimum = {x.minimum, y.minimum},
  };
}

}  // namespace webshell
