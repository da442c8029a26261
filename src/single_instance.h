#pragma once

#include <chrono>
#include <optional>

#include "webshell/app.h"
#include "webshell/instance_lock.h"

namespace korvane {

// Held from set-up to the end of the run: the data root belongs to this shell.
struct InstanceState {
  std::optional<webshell::InstanceLock> lock;
  // A later start asked while no window was open yet.
  bool forward_when_open = false;
};

// Takes the data root for this shell before anything starts in it, and from then on brings
// this shell's window forward when a later start asks. When another shell already holds it,
// asks that one to come forward (waiting up to limit, as long as a start-up may take) and
// returns the exit status this process should end with after its one line on standard error.
// Nothing is returned when this shell may go on, including when the lock cannot be taken at
// all: the start-up then reports what is wrong with the data root.
std::optional<int> claim_data_root(webshell::App& app, std::chrono::milliseconds limit);

// Called when the console or the start-up problem window has opened: brings it forward if a
// later start asked while there was none.
void window_opened(webshell::App& app);

}  // namespace korvane
