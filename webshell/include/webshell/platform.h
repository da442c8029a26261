#pragma once

#include <memory>

#include "webshell/backend.h"

namespace webshell {

// The backend of the platform this build targets (chosen when the project is configured).
std::unique_ptr<Backend> make_platform_backend();

}  // namespace webshell
