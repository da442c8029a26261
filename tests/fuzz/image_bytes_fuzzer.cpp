// Feeds any bytes to what the shell reads from image bytes before and after the toolkit: the
// GIF frame count taken from the block structure, the budget sentence, and the icon scaling.
// The frame count can never exceed what the bytes could hold; a scaled icon is always whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "webshell/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  // Every frame takes at least its 10-byte descriptor.
  if (webshell::gif_frames(bytes) * 10 > size) {
    std::abort();
  }
  if (size < 4) {
    return 0;
  }
  // The first bytes name a size; the rest are the pixels, repeated to fill it.
  auto width = static_cast<std::uint32_t>(1 + data[0] % 200);
  auto height = static_cast<std::uint32_t>(1 + data[1] % 200);
  (void)webshell::image_budget_refusal("the image", width * 41, height * 41, 1 + data[2]);
  webshell::Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    image.rgba[i] = data[3 + i % (size - 3)];
  }
  auto icon = webshell::shown_icon(image);
  if (!icon.valid() || icon.width > webshell::kMaxShownIconSide ||
      icon.height > webshell::kMaxShownIconSide) {
    std::abort();
  }
  return 0;
}
