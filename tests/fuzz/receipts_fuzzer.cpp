// Formats both receipts from arbitrary values inside their domain (a finite zoom factor; a
// positive, finite scale factor no smaller than a window system reports) and checks that the
// result is JSON carrying exactly those values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receipts.h"

namespace {

template <class T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  std::size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Commands are written without escaping: only a command that needs none gives JSON.
bool plain(std::string_view command) {
  for (char c : command) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return nlohmann::json::accept("\"" + std::string(command) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto factor = take<double>(data, size);
  auto width = take<std::uint32_t>(data, size);
  auto height = take<std::uint32_t>(data, size);
  auto scale = take<double>(data, size);
  std::string_view command(reinterpret_cast<const char*>(data), size);

  if (std::isfinite(factor)) {
    std::string zoom = korvane::format_zoom_receipt(command, factor);
    require(zoom.ends_with("}\n"));
    if (plain(command)) {
      auto parsed = nlohmann::json::parse(zoom);
      require(parsed["schema"] == 1 && parsed["command"] == std::string(command));
      double percent = std::round(factor * 100.0);
      percent = percent < 0 ? 0 : percent > 65535 ? 65535 : percent;
      require(parsed["zoom_percent"] == static_cast<unsigned>(percent));
      require(std::fabs(parsed["zoom_factor"].get<double>() - factor) <=
              0.005 * (1 + std::fabs(factor)));
    }
  }

  if (std::isfinite(scale) && scale >= 1.0 / 1024) {
    auto parsed = nlohmann::json::parse(korvane::format_dimension_receipt(width, height, scale));
    require(parsed["observed_physical"] == nlohmann::json::array({width, height}));
    require(parsed["declared_minimum_logical"] == nlohmann::json::array({800.0, 600.0}));
    double logical = parsed["observed_logical"][0].get<double>();
    require(std::fabs(logical - width / scale) <= 0.0005 * (1 + width / scale));
  }
  return 0;
}
