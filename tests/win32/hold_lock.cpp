// Takes the instance lock of the folder it is given and keeps it until it is killed; it says
// "held" or "free" on its standard output first. The lock tests kill it to prove that a holder
// that dies leaves nothing behind that blocks the next start.
#include <windows.h>

#include <cstdio>

#include "text_win32.h"
#include "webshell/instance_lock.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    return 2;
  }
  auto lock = webshell::InstanceLock::acquire(argv[1], webshell::win32::to_utf8(argv[2]));
  std::puts(lock && lock->has_value() ? "held" : "free");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
