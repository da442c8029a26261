#pragma once

#include <cstdint>

#include "webshell/error.h"

namespace webshell {

// A TCP port on 127.0.0.1 that was free a moment ago: the system picks it for a listener that
// is closed again at once, so whoever binds it later may still lose it to another program.
Result<std::uint16_t> pick_loopback_port();

// Whether something listening on 127.0.0.1 accepts a TCP connection on the port right now.
// The connection is closed again at once; a failure of any kind answers false.
bool loopback_accepts(std::uint16_t port);

}  // namespace webshell
