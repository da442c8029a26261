/*
 * Checks images before the shell keeps them and reshapes them for display. A file must exist and
 * be a regular file. A decoded header is admitted only if its sides are nonzero and within
 * kMaxImageSide and its decoded bytes fit the budget. image_budget_refusal returns empty text when
 * an image fits and a full message otherwise. Error texts say "the image" when no source is named.
 * gif_frames counts frames by walking a GIF's blocks, and shown_icon box-filters RGBA pixels down
 * to the icon size.
 */
#include <fmt/format.h>

#include <algorithm>

#include "webshell/image.h"

namespace webshell {

namespace {

constexpr auto kNoFile = "there is no file {}";
constexpr auto kNotAFile = "{} is not a file";
constexpr auto kNotAnImage = "{} is not an image the shell can read";
constexpr auto kBytesNotAnImage = "the bytes are not an image the shell can read";
constexpr auto kTooLarge = "{} is {} x {} pixels; images may be at most {} x {}";
constexpr auto kDecodeFailed = "{} could not be decoded: {}";

// An empty source means the image came as bytes rather than a file, so messages call it "the
// image".
std::string subject(const std::string& source) {
  return source.empty() ? std::string("the image") : source;
}

}  // namespace

Result<> check_image_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error is ignored: when the status cannot be read, exists() is false and the path is
  // reported as missing.
  auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    return fail(fmt::format(kNoFile, path.string()));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return fail(fmt::format(kNotAFile, path.string()));
  }
  return {};
}

Error image_unreadable(const std::string& source) {
  return {source.empty() ? std::string(kBytesNotAnImage) : fmt::format(kNotAnImage, source)};
}

Result<> admit_image_header(const std::string& source, const ImageHeader& header) {
  // A zero side is reported as an unreadable image rather than as a size problem.
  if (header.width == 0 || header.height == 0) {
    return std::unexpected(image_unreadable(source));
  }
  if (header.width > kMaxImageSide || header.height > kMaxImageSide) {
    return fail(fmt::format(kTooLarge, subject(source), header.width, header.height, kMaxImageSide,
                            kMaxImageSide));
  }
  // Frames are counted as at least 1, so a still image whose header reports 0 frames is still
  // charged for one.
  if (auto refusal = image_budget_refusal(subject(source), header.width, header.height,
                                          std::max<std::size_t>(1, header.frames));
      !refusal.empty()) {
    return fail(refusal);
  }
  return {};
}

Error image_decode_failed(const std::string& source, std::string_view reason) {
  return {fmt::format(kDecodeFailed, subject(source), reason)};
}

std::string image_budget_refusal(const std::string& name,
                                 std::uint32_t width,
                                 std::uint32_t height,
                                 std::size_t frames) {
  std::size_t bytes = decoded_bytes(width, height, frames);
  if (bytes <= kMaxImageBytes) {
    return {};
  }
  // Rounded up to whole MiB: 1 MiB plus one byte is reported as 2 MiB.
  std::size_t mib = (bytes + kMiB - 1) / kMiB;
  if (frames > 1) {
    return fmt::format(
        "{} has {} frames of {} x {} pixels, {} MiB decoded; an image may hold at most {} MiB",
        name, frames, width, height, mib, kMaxImageBytes / kMiB);
  }
  return fmt::format("{} is {} x {} pixels, {} MiB decoded; an image may hold at most {} MiB", name,
                     width, height, mib, kMaxImageBytes / kMiB);
}

// Returns 0 for anything that is not a GIF or is too short. Otherwise counts image descriptors
// until the trailer, an unknown block or the end of the bytes, so damaged data yields the frames
// found before the damage.
std::size_t gif_frames(std::span<const std::uint8_t> bytes) {
  auto starts = [&](std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (!starts("GIF87a") && !starts("GIF89a")) {
    return 0;
  }
  // Byte 10 is the packed field of the logical screen descriptor, which tells whether a global
  // colour table follows.
  std::size_t at = 6 + 7;  // signature, logical screen descriptor
  if (bytes.size() < at) {
    return 0;
  }
  auto table = [](std::uint8_t packed) -> std::size_t {
    // When the top bit is set, the table holds 2^(n+1) three-byte entries, where n is the low
    // three bits; packed 0x87 gives 3 × 256 = 768 bytes.
    return (packed & 0x80) != 0 ? 3 * (std::size_t{2} << (packed & 0x07)) : 0;
  };
  at += table(bytes[10]);
  // Data sub-blocks: a length byte, that many bytes, until a zero length.
  auto skip_blocks = [&]() {
    while (at < bytes.size()) {
      std::size_t length = bytes[at];
      at += 1 + length;
      if (length == 0) {
        return true;
      }
    }
    return false;
  };
  std::size_t frames = 0;
  while (at < bytes.size()) {
    std::uint8_t block = bytes[at];
    if (block == 0x2C) {  // an image
      // The image descriptor is 10 bytes including its 0x2C introducer; byte 9 is its packed
      // field, which has the same layout as the screen descriptor's.
      if (at + 10 > bytes.size()) {
        break;
      }
      ++frames;
      at += 10 + table(bytes[at + 9]) + 1;  // descriptor, local table, LZW code size
      if (!skip_blocks()) {
        break;
      }
    } else if (block == 0x21) {  // an extension
      // Skips the 0x21 introducer and the label byte, then the extension's sub-blocks.
      at += 2;
      if (!skip_blocks()) {
        break;
      }
    } else {
      break;  // the trailer, or damage
    }
  }
  return frames;
}

// Gives an empty icon when a side is zero or the pixel buffer's length does not match the
// dimensions. An image whose longer side already fits is used unchanged.
Icon shown_icon(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != decoded_bytes(image.width, image.height)) {
    return {};
  }
  std::uint32_t side = std::max(image.width, image.height);
  if (side <= kMaxShownIconSide) {
    return Icon{image.width, image.height, image.rgba};
  }
  // Scales each side in proportion to the longer one, rounding to nearest and never below 1. With
  // a limit of 64, a 1000 × 4 image would round its short side to 0 and so becomes 64 × 1.
  auto scaled = [&](std::uint32_t length) {
    return std::max<std::uint32_t>(
        1,
        static_cast<std::uint32_t>((std::uint64_t{length} * kMaxShownIconSide + side / 2) / side));
  };
  Icon icon{scaled(image.width), scaled(image.height), {}};
  icon.rgba.resize(decoded_bytes(icon.width, icon.height));
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    // Each icon pixel averages the box of source rows y0 to y1 and columns x0 to x1. The max with
    // y0 + 1 (and x0 + 1 below) keeps each box at least one pixel, so count is never zero.
    std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{y} * image.height / icon.height);
    std::uint32_t y1 = std::max(
        y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * image.height / icon.height));
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{x} * image.width / icon.width);
      std::uint32_t x1 = std::max(
          x0 + 1, static_cast<std::uint32_t>(std::uint64_t{x + 1} * image.width / icon.width));
      // Colours weighted by their alpha, so transparent pixels lend the edge no colour.
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = image.rgba.data() + (std::size_t{sy} * image.width) * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          const std::uint8_t* pixel = row + std::size_t{sx} * 4;
          for (int c = 0; c < 3; ++c) {
            sum[c] += std::uint64_t{pixel[c]} * pixel[3];
          }
          sum[3] += pixel[3];
        }
      }
      std::uint64_t count = std::uint64_t{y1 - y0} * (x1 - x0);
      std::uint8_t* out = icon.rgba.data() + (std::size_t{y} * icon.width + x) * 4;
      for (int c = 0; c < 3; ++c) {
        // A box with no opacity at all gets black colour channels rather than dividing by zero.
        out[c] = static_cast<std::uint8_t>(sum[3] == 0 ? 0 : (sum[c] + sum[3] / 2) / sum[3]);
      }
      // Alpha is the plain mean over the box, rounded to nearest.
      out[3] = static_cast<std::uint8_t>((sum[3] + count / 2) / count);
    }
  }
  return icon;
}

}  // namespace webshell
