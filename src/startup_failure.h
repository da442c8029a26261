#pragma once

#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kStartupErrorLabel = "startup-error";

// Where the start-up problem page is shown: in a window of its own after the first start, in
// the console window after a restart the operator asked for (with the page's Restart button).
enum class ProblemPlace { kOwnWindow, kConsoleWindow };

// Reports a failed console start-up: stops the service, writes the error to standard error and
// to "startup-error.txt" in the data root, and shows the start-up problem page in place of the
// console. Fails only when that page cannot be shown.
webshell::Result<> report_startup_failure(webshell::App& app,
                                          webshell::Error error,
                                          ProblemPlace place = ProblemPlace::kOwnWindow);

// Reports that the web engine cannot run on this machine. The problem page needs the engine,
// so the report is the standard-error line, "startup-error.txt" and a native message box (none
// in a test run); the run then ends with status 1, once the box is closed.
void report_missing_web_engine(webshell::App& app, webshell::Error error);

}  // namespace korvane
