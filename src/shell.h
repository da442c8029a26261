#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "console_service.h"
#include "webshell/app.h"
#include "webshell/command_line.h"

namespace korvane {

// The console start-up: resources, service launch and readiness in the settled data root, the
// console window, its dimension receipt and the menu. The first error ends it.
// limit bounds the wait for readiness; only tests shorten it.
webshell::Result<> start_console(webshell::App& app, std::chrono::milliseconds limit = kReadyLimit);

// The set-up step: registers the managed state, settles the data root and runs the console
// start-up, reporting a failure of either in place of the console.
webshell::Result<> setup(webshell::App& app);

// The operator's Restart: the same start-up again while the service is down, into the console
// window that is already open; a failure shows the start-up problem page there.
void restart_console(webshell::App& app);

void on_run_event(webshell::App& app, webshell::RunEvent event);

// The exit status of a run refused for its command line.
inline constexpr int kUsageStatus = 2;

// Reads the arguments after the program's name. On a bad one, writes what is wrong and the
// usage line to standard error and answers empty.
std::optional<webshell::CommandLine> read_command_line(std::span<const char* const> arguments);

webshell::Context make_context(const webshell::CommandLine& command_line = {});

// Assembles the application from its pieces on the given backend.
std::unique_ptr<webshell::App> build_shell(std::unique_ptr<webshell::Backend> backend,
                                           const webshell::CommandLine& command_line = {});

}  // namespace korvane
