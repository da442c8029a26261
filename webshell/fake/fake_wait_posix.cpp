// The fake event loop's wait on its waitables, which are file descriptors here.

#include <poll.h>

#include <cerrno>

#include "webshell/fake_backend.h"

namespace webshell {

std::vector<bool> FakeBackend::wait_for_waitables(const std::vector<Waitable>& waitables,
                                                  std::chrono::milliseconds timeout) {
  std::vector<pollfd> watched;
  for (Waitable waitable : waitables) {
    watched.push_back({static_cast<int>(waitable), POLLIN, 0});
  }
  std::vector<bool> ready(waitables.size(), false);
  if (poll(watched.data(), watched.size(), static_cast<int>(timeout.count())) > 0) {
    for (std::size_t i = 0; i < watched.size(); ++i) {
      ready[i] = watched[i].revents != 0;
    }
  }
  return ready;
}

}  // namespace webshell
