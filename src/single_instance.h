#pragma once

#include <chrono>
#include <optional>

#include "webshell/app.h"
#include "webshell/instance_lock.h"

namespace korvane {

// Held from set-up to the end of the run: the data root belongs to this shell.
struct InstanceState {
  std::optional<webshell::InstanceLock> lock;
};

// Takes the data root for this shell before anything starts in it, and from then on brings
// this shell's window forward when a later start asks. When another shell already holds it,
// asks that one to come forward (waiting up to limit, as long as a start-up may take) and
// returns the exit status this process should end with after its one line on standard error.
// Nothing is returned when this shell may go on, including when the lock cannot be taken at
// all: the start-up then reports what is wrong with the data root.
std::optional<int> claim_data_root(webshell::App& app, std::chrono::milliseconds limit);

}  // namespace korvane
