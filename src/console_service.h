#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "webshell/app.h"
#include "webshell/process.h"

namespace korvane {

inline constexpr std::chrono::milliseconds kReadyPollInterval{250};
inline constexpr std::chrono::seconds kReadyLimit{20};

// The console start-up: resources, data root, service launch and readiness, the console window,
// its dimension receipt and the menu. The first error ends it.
// limit bounds the wait for readiness; only tests shorten it.
webshell::Result<> start_console(webshell::App& app, std::chrono::milliseconds limit = kReadyLimit);

// A port on 127.0.0.1 that was free a moment ago (the service binds it later).
webshell::Result<std::uint16_t> pick_loopback_port();

// "<pid>-<nanoseconds since the Unix epoch>": unique per shell start.
webshell::Result<std::string> make_ready_token();

// Polls until the service has written exactly the token into the ready file and accepts a
// connection in the same poll, the child ends, or the limit passes. Between polls it sleeps
// for the interval, or less when the ready file is written or the child ends.
webshell::Result<> wait_for_console_service(
    webshell::ChildProcess& child,
    std::uint16_t port,
    const std::filesystem::path& ready_file,
    const std::string& token,
    std::chrono::milliseconds limit,
    std::chrono::milliseconds poll_interval = kReadyPollInterval);

// The launch of serve.py with its command line and environment.
webshell::LaunchSpec console_launch_spec(const std::filesystem::path& python,
                                         const std::filesystem::path& pipeline,
                                         const std::filesystem::path& ffmpeg,
                                         const std::filesystem::path& data_root,
                                         std::uint16_t port,
                                         const std::filesystem::path& ready_file,
                                         const std::string& token,
                                         webshell::Environment environment);

}  // namespace korvane
