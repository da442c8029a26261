#pragma once

#include <functional>

#include "webshell/backend.h"
#include "webshell/error.h"
#include "webshell/instance_lock.h"
#include "webshell/process.h"

// Event-loop watches on what the system reports, so that callers never hold a descriptor or
// handle of their own.
namespace webshell {

// Calls ended on the event loop once the child has ended (it is not reaped: its owner does
// that), and again for as long as ended returns true.
Result<> watch_child_exit(Backend& backend, const ChildProcess& child, std::function<bool()> ended);

// Hands every later start's request to come forward to come_forward on the event loop, and
// answers it afterwards. The lock must outlive the loop.
void serve_raise_requests(Backend& backend, InstanceLock& lock, std::function<void()> come_forward);

}  // namespace webshell
