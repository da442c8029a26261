#include "webshell/change_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

namespace webshell {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the queued events and says whether one of them names the file.
bool names_file(int fd, const std::string& name) {
  alignas(inotify_event) std::array<char, 4096> buffer;
  bool named = false;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return named;
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      if (event->len > 0 && name == event->name) {
        named = true;
      }
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

struct ChangeWatch::Watched {
  int directory_watch = -1;
  int child_exit = -1;
  std::string name;
};

ChangeWatch::ChangeWatch(const std::filesystem::path& file, const ChildProcess& child)
    : watched_(std::make_unique<Watched>()) {
  watched_->name = file.filename().string();
  // The directory is watched, not the file: a writer that renames its work into place
  // replaces the file, and a watch on the old one would never fire.
  int& directory_watch = watched_->directory_watch;
  directory_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
  if (directory_watch >= 0 &&
      inotify_add_watch(directory_watch, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    close(directory_watch);
    directory_watch = -1;
  }
  // A process file descriptor becomes readable when the child ends; it does not reap it.
  if (child.pid() > 0) {
    watched_->child_exit = static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0));
  }
}

ChangeWatch::~ChangeWatch() {
  if (watched_->directory_watch >= 0) {
    close(watched_->directory_watch);
  }
  if (watched_->child_exit >= 0) {
    close(watched_->child_exit);
  }
}

void ChangeWatch::wait_for(std::chrono::milliseconds timeout) {
  int& directory_watch = watched_->directory_watch;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return;
    }
    std::array<pollfd, 2> watched{
        {{directory_watch, POLLIN, 0}, {watched_->child_exit, POLLIN, 0}}};
    // poll() skips entries with a negative descriptor, so an unwatched kind just never fires.
    int ready = poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      // Nothing can be watched after all: sleep out the interval.
      std::this_thread::sleep_for(left);
      return;
    }
    if (ready <= 0) {
      continue;
    }
    if (watched[1].revents != 0) {
      return;
    }
    if ((watched[0].revents & ~POLLIN) != 0) {
      // A broken watch would wake us at once forever; stop watching the file instead.
      close(directory_watch);
      directory_watch = -1;
    } else if (watched[0].revents != 0 && names_file(directory_watch, watched_->name)) {
      return;
    }
  }
}

}  // namespace webshell
