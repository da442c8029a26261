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

// Stops the console service if one is held. Used at exit and by the start-up failure report.
void stop_console_service(webshell::App& app);

// "<pid>-<nanoseconds since the Unix epoch>": unique per shell start.
webshell::Result<std::string> make_ready_token();

// "the local <product> service did not answer within <limit>", the limit in whole seconds when
// it is one, else in milliseconds.
std::string no_answer_sentence(std::chrono::milliseconds limit);

// The directory of the bundled FFmpeg goes first on the service's PATH, where ':' separates
// entries: a directory holding one fails here with a sentence that names it.
webshell::Result<> check_ffmpeg_directory(const std::filesystem::path& ffmpeg);

// Gets the outcome of the console start-up, once.
using StartDone = std::function<void(webshell::Result<>)>;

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
                                                std::chrono::milliseconds,
                                                std::chrono::steady_clock::time_point);
  std::unique_ptr<State> state_;
};

// Polls, first straight away on the event loop, then whenever the ready file is written or
// renamed into place, when the child ends, and at least every poll_interval, until the service
// has written exactly the token into the ready file and accepts a connection in the same poll,
// the child ends, or the limit passes, counted from the launch. done gets that outcome once, from
// the event loop. The child must outlive the wait.
ReadinessWait wait_for_console_service(
    webshell::App& app,
    webshell::ChildProcess& child,
    std::uint16_t port,
    const std::filesystem::path& ready_file,
    const std::string& token,
    std::chrono::milliseconds limit,
    StartDone done,
    std::chrono::milliseconds poll_interval = kReadyPollInterval,
    std::chrono::steady_clock::time_point launched = std::chrono::steady_clock::now());

// The launch of serve.py with its command line and environment. The FFmpeg directory has
// passed check_ffmpeg_directory.
webshell::LaunchPlan console_launch_plan(const std::filesystem::path& python,
                                         const std::filesystem::path& pipeline,
                                         const std::filesystem::path& ffmpeg,
                                         const std::filesystem::path& data_root,
                                         std::uint16_t port,
                                         const std::filesystem::path& ready_file,
                                         const std::string& token,
                                         webshell::Environment environment);

}  // namespace korvane
