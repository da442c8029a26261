#pragma once

#include <memory>
#include <optional>
#include <span>

#include "webshell/app.h"
#include "webshell/command_line.h"

namespace korvane {

// The set-up step: registers the managed state and runs the console start-up, reporting its
// failure in place of the console.
webshell::Result<> setup(webshell::App& app);

// Stops the console service if one is held. Used at exit and by the start-up failure report.
void stop_console_service(webshell::App& app);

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
