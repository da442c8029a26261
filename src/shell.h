#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "console_service.h"
#include "webshell/app.h"
#include "webshell/command_line.h"

namespace korvane {

// The console start-up in the settled data root: resources and the service's launch; then, on
// the event loop, the wait for readiness, the watch on the service's end, and the console
// window, its dimension receipt and the menu (or, when the console window is open already, its
// page moved to the new service). done gets the first error or success exactly once: at once when
// the launch itself fails, else from the event loop. While the service starts, the console window's
// web engine is prepared unseen. limit bounds the wait for readiness; only tests shorten it.
void start_console(webshell::App& app,
                   StartDone done,
                   std::chrono::milliseconds limit = kReadyLimit);

// Ends a start-up that still waits for its service, as when the application ends meanwhile:
// the service is killed and reaped, its ready file removed, and done is never called.
void cancel_console_start(webshell::App& app);

// The launch step, before the toolkit starts: registers the managed state, settles and claims the
// data root, locates the resources and launches the service, all cheap, so the service starts
// while the toolkit and the web engine do. A failure is kept for set-up to report, since only
// then can a window show it; a second shell for the same data root ends here.
webshell::Result<> launch_console(webshell::App& app);

// The set-up step: reports what stopped the launch, or starts the web engine and waits for the
// launched service, reporting a failure of either in place of the console. It finishes once the
// service has answered (or failed to); the event loop runs meanwhile.
webshell::Result<> setup(webshell::App& app);

// The operator's Restart: the same start-up again while the service is down and no start-up
// waits, into the console window that is already open; a failure shows the start-up problem
// page there.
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
