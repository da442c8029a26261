#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "webshell/backend.h"
#include "webshell/error.h"
#include "webshell/event_loop.h"
#include "webshell/instance_lock.h"
#include "webshell/process.h"

// Event-loop watches on what the system reports, so that callers never hold a descriptor or
// handle of their own. Each is removed with the returned handle (see Backend for the rules).
namespace webshell {

// Calls changed whenever the file is closed after writing or renamed into place. The directory
// is what is watched, so the file need not exist yet, and a writer that renames its work into
// place is seen. Fails when the directory cannot be watched.
Result<EventSource> watch_file(Backend& backend,
                               const std::filesystem::path& file,
                               SourceCallback changed);

// Calls ended once, with the exit status, when the child ends, during start-up or long after
// it. The child is reaped then, through the record it shares with its owner: owner and watch
// see the same status, and the child is reaped only once. A watch whose child's owner has let
// go (which kills and reaps it) ends silently. Fails when the end cannot be watched.
Result<EventSource> watch_child_exit(Backend& backend,
                                     const ChildProcess& child,
                                     std::function<void(ExitStatus)> ended);

// Hands every later start's request to come forward to come_forward on the event loop, and
// answers it afterwards with what come_forward returned, until the loop ends; a request it
// gives no answer is closed unanswered, so the later start tries the lock again. The lock must
// outlive the loop.
void serve_raise_requests(Backend& backend,
                          InstanceLock& lock,
                          std::function<std::optional<RaiseAnswer>()> come_forward);

}  // namespace webshell
