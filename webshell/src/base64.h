#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// Standard base64 with padding, as the page's btoa() writes it.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Reads standard base64; padding may be left off. Empty for any other text (another
// alphabet, spaces, a length no encoder writes).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace webshell
