#include "data_root.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "shell_config.h"
#include "webshell/files.h"
#include "webshell/process.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTestRootPrefix = "korvane-native-test-";
constexpr std::string_view kBadName = "{} must be an absolute korvane-native-test-* directory";
constexpr std::string_view kOutsideTemp = "{} must resolve beneath the system temporary directory";
constexpr std::string_view kCanonicalFailed = "could not resolve directory {}: {}";

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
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
  std::string last;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") {
      continue;
    }
    last = text;
  }
  return last == ".." ? std::string() : last;
}

bool strictly_beneath(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_it] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end() && inner_it != inner.end();
}

webshell::Result<fs::path> resolve(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error) {
    return webshell::fail(
        fmt::format(fmt::runtime(kCanonicalFailed), path.string(), error.message()));
  }
  return result;
}

// Where a path points once the part of it that exists is resolved; nothing is created. Empty
// when the system cannot tell (the creation then names the reason).
fs::path resolved_as_far_as_it_exists(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  return error ? fs::path() : result;
}

webshell::Result<fs::path> test_root(webshell::App& app, const std::string& value) {
  std::string variable(kTestRootVariable);
  fs::path root(value);
  std::string name = last_component(root);
  if (name.empty() || !valid_utf8(name) || !name.starts_with(kTestRootPrefix) ||
      !root.is_absolute()) {
    return webshell::fail(fmt::format(fmt::runtime(kBadName), variable));
  }
  auto temp = app.backend().temp_directory();
  if (!temp) {
    return temp;
  }
  auto canonical_temp = resolve(*temp);
  if (!canonical_temp) {
    return canonical_temp;
  }
  // Decided before anything is created: a rejected root must not leave directories behind
  // wherever it pointed.
  fs::path planned = resolved_as_far_as_it_exists(root);
  if (!planned.empty() && !strictly_beneath(planned, *canonical_temp)) {
    return webshell::fail(fmt::format(fmt::runtime(kOutsideTemp), variable));
  }
  if (auto created = webshell::make_directories(root); !created) {
    return std::unexpected(created.error());
  }
  // Checked again on the created directory: a link may have appeared in between.
  auto canonical_root = resolve(root);
  if (!canonical_root) {
    return canonical_root;
  }
  if (!strictly_beneath(*canonical_root, *canonical_temp)) {
    return webshell::fail(fmt::format(fmt::runtime(kOutsideTemp), variable));
  }
  return canonical_root;
}

}  // namespace

bool test_root_present() {
  return webshell::environment_variable(kTestRootVariable).has_value();
}

webshell::Result<fs::path> choose_data_root(webshell::App& app) {
  if (auto value = webshell::environment_variable(kTestRootVariable)) {
    return test_root(app, *value);
  }
  auto data = app.backend().user_data_directory();
  if (!data) {
    return data;
  }
  return *data / std::string(config::kIdentifier);
}

}  // namespace korvane
