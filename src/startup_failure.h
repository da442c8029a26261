#pragma once

#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kStartupErrorLabel = "startup-error";

// Reports a failed console start-up: stops the service, writes the error to standard error and
// to "startup-error.txt" in the data root, and opens the start-up problem window in place of the
// console. Fails only when that window cannot be built.
webshell::Result<> report_startup_failure(webshell::App& app, webshell::Error error);

}  // namespace korvane
