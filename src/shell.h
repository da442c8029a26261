#pragma once

#include <chrono>
#include <memory>

#include "console_service.h"
#include "webshell/app.h"

namespace korvane {

// The console start-up: resources, service launch and readiness in the settled data root, the
// console window, its dimension receipt and the menu. The first error ends it.
// limit bounds the wait for readiness; only tests shorten it.
webshell::Result<> start_console(webshell::App& app, std::chrono::milliseconds limit = kReadyLimit);

// The set-up step: registers the managed state, settles the data root and runs the console
// start-up, reporting a failure of either in place of the console.
webshell::Result<> setup(webshell::App& app);

void on_run_event(webshell::App& app, webshell::RunEvent event);

webshell::Context make_context();

// Assembles the application from its pieces on the given backend.
std::unique_ptr<webshell::App> build_shell(std::unique_ptr<webshell::Backend> backend);

}  // namespace korvane
