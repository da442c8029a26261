#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace webshell {

class Backend;

// Names a source registered with a backend's event loop; 0 names none.
using SourceId = std::uint64_t;

// What the event loop can wait on, in the platform's own terms: a file descriptor that becomes
// readable (POSIX), or a HANDLE that becomes signalled (Windows), carried as an integer so that
// no system type reaches this header.
using Waitable = std::intptr_t;

using SourceCallback = std::function<void()>;

// An event-loop source held by its user: removed when the handle is reset or destroyed, after
// which its callback never runs again. Removing a source that has already gone is harmless.
class EventSource {
 public:
  EventSource() = default;
  EventSource(Backend& backend, SourceId id) : backend_(&backend), id_(id) {}
  EventSource(EventSource&& other) noexcept
      : backend_(std::exchange(other.backend_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  EventSource& operator=(EventSource&& other) noexcept;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  ~EventSource() { reset(); }

  void reset();
  explicit operator bool() const { return id_ != 0; }

 private:
  Backend* backend_ = nullptr;
  SourceId id_ = 0;
};

}  // namespace webshell
