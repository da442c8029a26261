#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "webshell/app.h"
#include "webshell/process.h"

namespace korvane {

inline constexpr std::chrono::milliseconds kReadyPollInterval{250};
inline constexpr std::chrono::seconds kReadyLimit{20};

// Gets the outcome of the console start-up, once.
using StartDone = std::function<void(webshell::Result<>)>;

// The console start-up: resources, data root and the service's launch; then, on the event
// loop, the wait for readiness, the console window, its dimension receipt and the menu. done
// gets the first error or success exactly once: at once when the launch itself fails, else from
// the event loop. While the service starts, the console window's web engine is prepared unseen.
// limit bounds the wait for readiness; only tests shorten it.
void start_console(webshell::App& app,
                   StartDone done,
                   std::chrono::milliseconds limit = kReadyLimit);

// Ends a start-up that still waits for its service, as when the application ends meanwhile:
// the service is killed and reaped, its ready file removed, and done is never called.
void cancel_console_start(webshell::App& app);

// A port on 127.0.0.1 that was free a moment ago (the service binds it later).
webshell::Result<std::uint16_t> pick_loopback_port();

// "<pid>-<nanoseconds since the Unix epoch>": unique per shell start.
webshell::Result<std::string> make_ready_token();

// The wait for the service's readiness, as event-loop sources; dropping it cancels the wait.
class ReadinessWait {
 public:
  ReadinessWait();
  ReadinessWait(ReadinessWait&&) noexcept;
  ReadinessWait& operator=(ReadinessWait&&) noexcept;
  ~ReadinessWait();

  struct State;

 private:
  friend ReadinessWait wait_for_console_service(webshell::App&,
                                                webshell::ChildProcess&,
                                                std::uint16_t,
                                                const std::filesystem::path&,
                                                const std::string&,
                                                std::chrono::milliseconds,
                                                StartDone,
                                                std::chrono::milliseconds);
  std::unique_ptr<State> state_;
};

// Polls, first straight away on the event loop, then whenever the ready file is written or
// renamed into place, when the child ends, and at least every poll_interval, until the service
// has written exactly the token into the ready file and accepts a connection in the same poll,
// the child ends, or the limit passes. done gets that outcome once, from the event loop. The
// child must outlive the wait.
ReadinessWait wait_for_console_service(
    webshell::App& app,
    webshell::ChildProcess& child,
    std::uint16_t port,
    const std::filesystem::path& ready_file,
    const std::string& token,
    std::chrono::milliseconds limit,
    StartDone done,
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
