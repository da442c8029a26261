#pragma once

#include "webshell/app.h"

namespace korvane {

// Reports a failed console start-up: stops the service, writes the error to standard error and
// to "startup-error.txt" in the data root, and keeps the application running.
webshell::Result<> report_startup_failure(webshell::App& app, webshell::Error error);

}  // namespace korvane
