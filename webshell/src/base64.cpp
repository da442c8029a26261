/*
 * Converts bytes to and from standard base64 text. Encoding packs each three bytes into four
 * alphabet characters and pads a short tail with '='. Decoding runs a bit accumulator over a
 * reverse lookup table that is built from the same alphabet at compile time.
 */
#include "base64.h"

#include <array>

namespace webshell {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table: each byte value maps to its alphabet index, or to -1 for any character outside
// the alphabet. '=' is one of those, so padding left inside the text is refused.
constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return values;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Four characters for each started group of three bytes: 4 bytes give (4+2)/3*4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each 24-bit group splits into four 6-bit indices, high bits first.
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  // A 1-byte tail writes two characters and "==", and a 2-byte tail writes three and "=". For
  // example, the byte 0x4D gives group 0x4D0000, indices 19 and 16, and the text "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) {
      group |= bytes[i + 1] << 8;
    }
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Padding is stripped only when the length is a multiple of four. After that, padded and
  // unpadded text are read alike.
  if (text.size() % 4 == 0 && text.ends_with("==")) {
    text.remove_suffix(2);
  } else if (text.size() % 4 == 0 && text.ends_with('=')) {
    text.remove_suffix(1);
  }
  // One character alone encodes no whole byte.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  // bits counts the bits held in group that are not yet output. Each character adds 6, and a byte
  // is taken out once 8 are held.
  int bits = 0;
  for (char c : text) {
    int value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) {
      return std::nullopt;
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((group >> bits) & 0xff));
    }
  }
  return bytes;
}

}  // namespace webshell
