#pragma once

#include <mutex>
#include <optional>

#include "webshell/process.h"

namespace korvane {

// The console service once it has proved ready; emptied when it is stopped.
struct ServerChild {
  std::mutex mutex;
  std::optional<webshell::ChildProcess> child;
};

// The content zoom factor last applied to any window; always one of the zoom steps.
struct ZoomLevel {
  explicit ZoomLevel(double initial) : factor(initial) {}
  std::mutex mutex;
  double factor;
};

}  // namespace korvane
