/*
 * Tells whether a file holds exactly the expected bytes, opened without following a final link or
 * blocking on a FIFO; a file that cannot be opened never matches.
 */
#include "webshell/file_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace webshell {

bool file_holds_exactly(const std::filesystem::path& path, std::string_view expected) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  // One byte more than expected is asked for, so a longer file leaves content longer than expected
  // and fails the comparison.
  std::string content(expected.size() + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    ssize_t got = read(fd, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  close(fd);
  content.resize(filled);
  return content == expected;
}

}  // namespace webshell
