#pragma once

#include <cstdint>
#include <vector>

namespace webshell {

// The widest and tallest image the layer decodes or accepts: an 8K frame fits, a
// decompression bomb does not.
inline constexpr std::uint32_t kMaxImageSide = 8192;

// Decoded pixels: straight-alpha RGBA, rows from the top, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

}  // namespace webshell
