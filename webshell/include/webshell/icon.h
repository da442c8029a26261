#pragma once

#include <cstdint>
#include <vector>

namespace webshell {

// An image for a window's title bar and task switcher: straight-alpha RGBA, rows from the top.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  static constexpr std::uint32_t kMaxSide = 1024;

  // Whether the pixels fill exactly width x height, at most kMaxSide a side; backends show no
  // icon otherwise.
  bool valid() const {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
           rgba.size() == std::size_t{width} * height * 4;
  }
  bool operator==(const Icon&) const = default;
};

}  // namespace webshell
