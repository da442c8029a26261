#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/error.h"
#include "webshell/icon.h"

namespace webshell {

// The widest and tallest image the layer decodes or accepts.
inline constexpr std::uint32_t kMaxImageSide = 8192;

// What decoded images may hold. One image: a 4096 x 4096 picture (a 4K frame fits), refused
// from its header before decoding where the format says its size there. All images of one
// window, and of the whole shell: enough for any console, far from what exhausts the machine.
inline constexpr std::size_t kMiB = 1024 * 1024;
inline constexpr std::size_t kMaxImageBytes = 64 * kMiB;
inline constexpr std::size_t kMaxWindowImageBytes = 128 * kMiB;
inline constexpr std::size_t kMaxImageBytesInAll = 256 * kMiB;
// How many images a window, and the whole shell, may hold however small they are: each costs
// the shell a record, and a page that makes them in a loop would never meet the byte budgets.
inline constexpr std::size_t kMaxWindowImages = 4096;
inline constexpr std::size_t kMaxImagesInAll = 8192;
// The largest image file read from a path: refused by its size before any of it is read (an
// image's compressed file is far smaller than the pixels it decodes to).
inline constexpr std::size_t kMaxImageFileBytes = 64 * kMiB;
// image.rgba answers with base64 text; a reply beyond this is more than a page can take in.
inline constexpr std::size_t kMaxRgbaReplyBytes = 16 * kMiB;
// Menus and trays never show an icon larger than this a side; images are scaled down to it once.
inline constexpr std::uint32_t kMaxShownIconSide = 64;

// Decoded pixels: straight-alpha RGBA, rows from the top, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

// The decoded bytes of `frames` frames of width x height, without overflow for any 32-bit sizes.
inline std::size_t decoded_bytes(std::uint32_t width,
                                 std::uint32_t height,
                                 std::size_t frames = 1) {
  return std::size_t{width} * height * 4 * frames;
}

// Why an image of this size is refused, or empty when it fits the budget of one image. name is
// how the sentence calls the image ("the image", or its path).
std::string image_budget_refusal(const std::string& name,
                                 std::uint32_t width,
                                 std::uint32_t height,
                                 std::size_t frames = 1);

// What a backend read from an image's header, before decoding any pixel.
struct ImageHeader {
  std::uint32_t width = 0;  // 0 x 0: the header said no size
  std::uint32_t height = 0;
  std::size_t frames = 1;  // how many frames the backend's decoder will decode
};

// The checks around a backend's decoder and their sentences, alike on every platform. source
// names the input: a file's path, or empty for bytes a page handed over.
Result<> check_image_file(const std::filesystem::path& path);
Error image_unreadable(const std::string& source);
// Whether an image with this header may be decoded: one without a size is no image; a side
// over kMaxImageSide, or more than kMaxImageBytes decoded, is refused before decoding.
Result<> admit_image_header(const std::string& source, const ImageHeader& header);
Error image_decode_failed(const std::string& source, std::string_view reason);

// How many frames a GIF file holds, read from its block structure without decoding any pixels;
// 0 for bytes that are not a GIF. A damaged file counts the frames up to the damage.
std::size_t gif_frames(std::span<const std::uint8_t> bytes);

// The image as menus and trays show it: scaled down, keeping its proportions, to at most
// kMaxShownIconSide a side (averaging the pixels each one covers); smaller images unchanged.
Icon shown_icon(const Image& image);

}  // namespace webshell
