#pragma once

#include <cstdint>
#include <span>

#include "webshell/error.h"

namespace webshell {

// Fills the bytes from the system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows). Fails with the system's reason when the source cannot be read.
Result<> fill_random(std::span<std::uint8_t> bytes);

}  // namespace webshell
