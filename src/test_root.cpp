/*
 * Works out the shell's data root, checks a test root handed in by the environment, and writes the
 * JSON receipts that a test run reads back. application_data_root is called again each time a path
 * is needed: it checks and resolves the test root on every call, or falls back to the per-user
 * data directory. install_dimension_receipt uses it to find where the dimension receipt goes. It
 * writes that receipt once and then rewrites it from a window listener. Both receipt writers
 * format their text first and then replace the whole file through write_whole_file.
 */
#include "test_root.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "shell_config.h"
#include "webshell/files.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTestRootPrefix = "korvane-native-test-";
constexpr std::string_view kBadName = "{} must be an absolute korvane-native-test-* directory";
constexpr std::string_view kOutsideTemp = "{} must resolve beneath the system temporary directory";
constexpr std::string_view kCanonicalFailed = "could not resolve directory {}: {}";
constexpr std::string_view kWriteFailed = "could not write {}: {}";
constexpr std::string_view kWindowReceiptFailed = "{} native window receipt failed: {}\n";

// The wording of both evidence strings is copied verbatim into the receipts' evidence_boundary
// field, so a reader that compares the text sees any edit here.
constexpr std::string_view kZoomEvidence =
    "test-root-only native content-zoom command result; proves the packaged shell applied the "
    "requested factor, not visual reflow, assistive-technology output, or human comprehension";
constexpr std::string_view kDimensionEvidence =
    "test-root-only native window dimensions; not a visual, zoom, assistive-technology, or "
    "human-comprehension receipt";

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4. Any other lead, such as a stray continuation byte 10xxxxxx, gives 0 and is
    // rejected.
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    // Masking with 0x7F >> length keeps only the payload bits of the lead byte: for length 2, the
    // mask is 0x1F.
    std::uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not text.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMinimum is indexed by length, so a two-byte sequence decoding below 0x80 (for example C0
    // 80) is an overlong form.
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The last component as the path names it: trailing separators and "." steps do not count, and
// a path ending in ".." names no component of its own.
std::string last_component(const fs::path& path) {
  // A path with no counted part, such as "/" or an empty path, leaves last empty. The caller
  // rejects that as a bad name.
  std::string last;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") {
      continue;
    }
    last = text;
  }
  // For example, "/tmp/korvane-native-test-a/" gives "korvane-native-test-a", while
  // "/tmp/korvane-native-test-a/.." gives an empty string.
  return last == ".." ? std::string() : last;
}

bool strictly_beneath(const fs::path& inner, const fs::path& outer) {
  // Compares component by component, not as text, so "/tmpx/a" is not beneath "/tmp". The inner
  // path must also have at least one component more, so a path is never beneath itself.
  auto [outer_end, inner_it] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end() && inner_it != inner.end();
}

webshell::Result<fs::path> resolve(const fs::path& path) {
  std::error_code error;
  // fs::canonical needs the path to exist. It resolves symbolic links, so both sides of the
  // beneath check compare real locations.
  fs::path result = fs::canonical(path, error);
  if (error) {
    return webshell::fail(
        fmt::format(fmt::runtime(kCanonicalFailed), path.string(), error.message()));
  }
  return result;
}

webshell::Result<fs::path> test_root(webshell::App& app, const char* value) {
  std::string variable(kTestRootVariable);
  fs::path root(value);
  // The name and the absolute-path checks come first, so a badly named value never creates a
  // directory.
  std::string name = last_component(root);
  if (name.empty() || !valid_utf8(name) || !name.starts_with(kTestRootPrefix) ||
      !root.is_absolute()) {
    return webshell::fail(fmt::format(fmt::runtime(kBadName), variable));
  }
  // The directory is created before it is resolved, because canonical fails on a path that does
  // not exist yet.
  if (auto created = webshell::make_directories(root); !created) {
    return std::unexpected(created.error());
  }
  auto canonical_root = resolve(root);
  if (!canonical_root) {
    return canonical_root;
  }
  auto temp = app.backend().temp_directory();
  if (!temp) {
    return temp;
  }
  auto canonical_temp = resolve(*temp);
  if (!canonical_temp) {
    return canonical_temp;
  }
  // The temporary directory is resolved too. Otherwise a linked temp (a symlink) would make a
  // genuine test root look outside it.
  if (!strictly_beneath(*canonical_root, *canonical_temp)) {
    return webshell::fail(fmt::format(fmt::runtime(kOutsideTemp), variable));
  }
  return canonical_root;
}

// Receipts are rewritten in place: a reader may see the file empty for a moment, never stale.
webshell::Result<> write_whole_file(const fs::path& path, std::string_view content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return webshell::fail(
        fmt::format(fmt::runtime(kWriteFailed), path.string(), webshell::system_error_text(errno)));
  }
  bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // errno is saved straight after fwrite, because fclose may overwrite it. When the write
  // succeeded but the close failed, the close's errno is reported instead.
  int write_error = errno;
  bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return webshell::fail(fmt::format(fmt::runtime(kWriteFailed), path.string(),
                                      webshell::system_error_text(written ? errno : write_error)));
  }
  return {};
}

}  // namespace

bool test_root_present() {
  // Only presence is tested here. Validation happens in application_data_root, which may still
  // fail for the same value.
  return std::getenv(std::string(kTestRootVariable).c_str()) != nullptr;
}

webshell::Result<fs::path> application_data_root(webshell::App& app) {
  const char* value = std::getenv(std::string(kTestRootVariable).c_str());
  if (value != nullptr) {
    return test_root(app, value);
  }
  auto data = app.backend().user_data_directory();
  if (!data) {
    return data;
  }
  // Nothing is created here. Callers that need the directory make it themselves.
  return *data / std::string(config::kIdentifier);
}

std::string format_dimension_receipt(std::uint32_t physical_width,
                                     std::uint32_t physical_height,
                                     double scale_factor) {
  // The declared minimum is written as fixed values whatever the window's real limits. The logical
  // size is physical divided by scale: 1600 by 1200 at 2.0 gives [800.000, 600.000].
  return fmt::format(
      "{{\n"
      "  \"schema\": 1,\n"
      "  \"evidence_boundary\": \"{}\",\n"
      "  \"declared_minimum_logical\": [{:.1f}, {:.1f}],\n"
      "  \"observed_physical\": [{}, {}],\n"
      "  \"observed_logical\": [{:.3f}, {:.3f}],\n"
      "  \"scale_factor\": {:.3f}\n"
      "}}\n",
      kDimensionEvidence, 800.0, 600.0, physical_width, physical_height,
      physical_width / scale_factor, physical_height / scale_factor, scale_factor);
}

std::string format_zoom_receipt(std::string_view command, double factor) {
  // The percent is rounded and clamped into the 16-bit range before the cast, so an oversized
  // factor cannot overflow it. A factor of 1.25 gives 125 and zoom_factor 1.25, while 700.0 gives
  // 65535.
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
  return write_whole_file(path,
                          format_dimension_receipt(physical_width, physical_height, scale_factor));
}

webshell::Result<> write_zoom_receipt(const fs::path& path,
                                      std::string_view command,
                                      double factor) {
  return write_whole_file(path, format_zoom_receipt(command, factor));
}

webshell::Result<> install_dimension_receipt(webshell::App& app, const webshell::Window& window) {
  if (!test_root_present()) {
    return {};
  }
  auto root = application_data_root(app);
  if (!root) {
    return std::unexpected(root.error());
  }
  // The receipt sits in the test root's top level. It is found again through
  // application_data_root, which validates the root again.
  fs::path receipt = *root / std::string(kDimensionReceiptName);
  auto size = window.inner_size();
  if (!size) {
    return std::unexpected(size.error());
  }
  auto scale = window.scale_factor();
  if (!scale) {
    return std::unexpected(scale.error());
  }
  // The first receipt is written before the listener is attached, so one exists even if the window
  // is never resized.
  if (auto written = write_dimension_receipt(receipt, size->width, size->height, *scale);
      !written) {
    return written;
  }
  // The window and path are captured by value, so the listener does not depend on this call's
  // locals.
  window.listen([window, receipt](const webshell::WindowEvent& event) {
    using Kind = webshell::WindowEvent::Kind;
    // Other event kinds leave written as a default, successful result, so they write and print
    // nothing.
    webshell::Result<> written;
    if (event.kind == Kind::kResized) {
      // A resize event carries no scale, so it is read again from the window, falling back to 1.0
      // if that fails.
      double scale = window.scale_factor().value_or(1.0);
      written = write_dimension_receipt(receipt, event.size.width, event.size.height, scale);
    } else if (event.kind == Kind::kScaleFactorChanged) {
      written =
          write_dimension_receipt(receipt, event.size.width, event.size.height, event.scale_factor);
    }
    // Failures inside the listener cannot be returned, so they go to standard error and are
    // flushed at once.
    if (!written) {
      fmt::print(stderr, fmt::runtime(kWindowReceiptFailed), config::kProductName,
                 written.error().message);
      std::fflush(stderr);
    }
  });
  return {};
}

}  // namespace korvane
