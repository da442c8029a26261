// The fake event loop's wait on its waitables, which are handles here.

#include <windows.h>

#include "webshell/fake_backend.h"

namespace webshell {

std::vector<bool> FakeBackend::wait_for_waitables(const std::vector<Waitable>& waitables,
                                                  std::chrono::milliseconds timeout) {
  std::vector<bool> ready(waitables.size(), false);
  std::vector<HANDLE> handles;
  for (Waitable waitable : waitables) {
    handles.push_back(reinterpret_cast<HANDLE>(waitable));
  }
  if (handles.empty()) {
    Sleep(static_cast<DWORD>(timeout.count()));
    return ready;
  }
  // The loop's handles are all of the kinds that stay signalled until dealt with (processes,
  // manual-reset events), so the others can be polled without being consumed.
  DWORD first = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                       static_cast<DWORD>(timeout.count()));
  if (first >= WAIT_OBJECT_0 + handles.size()) {
    return ready;
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    ready[i] = i == first - WAIT_OBJECT_0 || WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0;
  }
  return ready;
}

}  // namespace webshell
