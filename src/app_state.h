#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "webshell/process.h"

namespace korvane {

// The console service once it has proved ready; emptied when it is stopped or ends.
struct ServerChild {
  std::mutex mutex;
  std::optional<webshell::ChildProcess> child;
  // The port it serves on, for as long as it runs; the shell loads and admits no other.
  std::optional<std::uint16_t> port;
};

// The content zoom factor last applied to any window; always one of the zoom steps.
struct ZoomLevel {
  explicit ZoomLevel(double initial) : factor(initial) {}
  std::mutex mutex;
  double factor;
};

}  // namespace korvane
