#pragma once

// How a window starts on-screen: where the work area of its monitor is smaller than the window,
// the window starts at the largest size that fits, and its frame is moved inside the area. The
// minimum inner size yields too where the area is smaller still (a small monitor, or a large
// scale factor). All in one unit, whichever the toolkit measures windows in.

#include <cstdint>

namespace webshell {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

struct WorkAreaFit {
  ScreenRect frame;    // where the frame goes, and its size
  ScreenSize inner;    // the inner size that gives that frame
  ScreenSize minimum;  // the inner minimum within the area; 0 x 0 where none was declared
  bool operator==(const WorkAreaFit&) const = default;
};

// frame: the window's outer rectangle as it is; border: how much wider and taller the frame is
// than the inner area (0 x 0 before the window manager has framed it); minimum: the declared
// minimum inner size, 0 x 0 for none; work: the monitor's work area.
WorkAreaFit fit_to_work_area(const ScreenRect& frame,
                             ScreenSize border,
                             ScreenSize minimum,
                             const ScreenRect& work);

}  // namespace webshell
