#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kServiceStoppedPath = "/service-stopped.html";
inline constexpr std::string_view kRestartAction = "restart-service";

// Notices, on the event loop, the end of the service held in ServerChild: it is reaped at once,
// the end is told on standard error and in the console window, whose page offers to restart it,
// and the Settings and Help windows, whose pages were the service's, are closed. Nothing is
// restarted unless the operator asks. Fails only when the end cannot be watched; the service
// then runs unwatched.
webshell::Result<> watch_service(webshell::App& app);

// The port of the running service; nothing once it has stopped or ended.
std::optional<std::uint16_t> running_service_port(webshell::App& app);

// What the shell does once the service has ended on its own; reason is its exit described as in
// the start-up sentences ("killed by signal SIGKILL").
void service_ended(webshell::App& app, std::string_view reason);

}  // namespace korvane
