#pragma once

#include <memory>

#include "webshell/app.h"

namespace korvane {

// The set-up step: registers the managed state and runs the console start-up, reporting its
// failure in place of the console.
webshell::Result<> setup(webshell::App& app);

// Stops the console service if one is held. Used at exit and by the start-up failure report.
void stop_console_service(webshell::App& app);

void on_run_event(webshell::App& app, webshell::RunEvent event);

webshell::Context make_context();

// Assembles the application from its pieces on the given backend.
std::unique_ptr<webshell::App> build_shell(std::unique_ptr<webshell::Backend> backend);

}  // namespace korvane
