/*
 * Keeps one running instance per name: a lock file held with flock marks the holder, and a Unix
 * socket beside it lets a later start ask the holder to come forward. acquire takes the lock first
 * and only then listens, so a later start may find the lock held but nothing listening yet.
 * next_request turns connections from the same user into RaiseRequest objects, and each one sends
 * a short answer text once and closes. ask_to_come_forward connects and reads until
 * read_raise_answer recognises a reply. It retries every kRetryInterval until its limit passes.
 */
#include "webshell/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace webshell {

namespace fs = std::filesystem;

namespace {

// The pause between attempts, and the margin that a further attempt must still fit into before the
// deadline.
constexpr std::chrono::milliseconds kRetryInterval{100};

constexpr std::string_view kLockFailed = "could not take the instance lock {}: {}";
constexpr std::string_view kSocketFailed = "could not reach the running instance at {}: {}";

// Closes a descriptor on every path out of a function unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// A socket address for the path. A path too long for the address goes through the directory's
// descriptor, which keeps the name short whatever the directory.
struct SocketAddress {
  sockaddr_un address{};
  Descriptor directory;
};

// Fails when the directory cannot be opened or even the /proc/self/fd form is too long. For
// example, a 150-character path, too long for sun_path, becomes "/proc/self/fd/5/app.sock".
bool make_address(const fs::path& path, SocketAddress& out) {
  out.address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof out.address.sun_path) {
    out.directory.reset(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (out.directory.get() < 0) {
      return false;
    }
    text = fmt::format("/proc/self/fd/{}/{}", out.directory.get(), path.filename().string());
    if (text.size() >= sizeof out.address.sun_path) {
      return false;
    }
  }
  // Copies the terminating null too; both size checks leave room for it.
  std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

int listen_on(const fs::path& path) {
  SocketAddress where;
  if (!make_address(path, where)) {
    return -1;
  }
  Descriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) {
    return -1;
  }
  // Only the lock's holder gets here, so a socket file left by a killed holder is stale.
  unlink(where.address.sun_path);
  // The 0600 mode keeps other users from connecting; same_user checks each peer as well.
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&where.address), sizeof where.address) !=
          0 ||
      chmod(where.address.sun_path, 0600) != 0 || listen(listener.get(), 8) != 0) {
    // Descriptor closes the listener on this failure, and the caller goes on without a socket.
    return -1;
  }
  return listener.release();
}

// Compares the peer's effective user, as the kernel recorded it at connect, with this process's.
bool same_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

}  // namespace

RaiseRequest::~RaiseRequest() {
  if (channel_ >= 0) {
    close(static_cast<int>(channel_));
  }
}

// The channel is taken first, so a second answer or the destructor finds nothing to send or close.
// MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE, and a failed send is
// ignored.
void RaiseRequest::answer(RaiseAnswer what) {
  if (channel_ >= 0) {
    int fd = static_cast<int>(std::exchange(channel_, -1));
    std::string_view text = raise_answer_text(what);
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    close(fd);
  }
}

struct InstanceLock::Held {
  Held(int lock, int listener, fs::path socket_path)
      : lock(lock), listener(listener), socket_path(std::move(socket_path)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    // Only a holder that listened removes the socket file, so one without a listener never removes
    // a file it did not make.
    if (listener >= 0) {
      close(listener);
      std::error_code ignored;
      fs::remove(socket_path, ignored);
    }
    // The lock file stays: removing it would let two processes lock two different files.
    if (lock >= 0) {
      close(lock);
    }
  }

  int lock = -1;
  int listener = -1;
  fs::path socket_path;
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept = default;

InstanceLock::~InstanceLock() = default;

Waitable InstanceLock::request_waitable() const {
  // Minus one when no socket could be opened, which leaves the loop nothing to wait on.
  return held_ ? held_->listener : -1;
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const fs::path& directory,
                                                          std::string_view name) {
  fs::path lock_path = directory / fmt::format("{}.lock", name);
  // O_NOFOLLOW refuses a lock path that is a symbolic link; 0600 applies only when the file is
  // created.
  Descriptor lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    return fail(
        fmt::format(fmt::runtime(kLockFailed), lock_path.string(), system_error_text(errno)));
  }
  // Non-blocking: a lock held by another process yields no lock instead of a wait, and EINTR tries
  // again.
  while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    if (errno != EINTR) {
      return fail(
          fmt::format(fmt::runtime(kLockFailed), lock_path.string(), system_error_text(errno)));
    }
  }
  // Without a socket the lock still keeps a second start away; it just cannot be raised.
  fs::path socket_path = directory / fmt::format("{}.sock", name);
  int listener = listen_on(socket_path);
  // listener may be -1 here; Held then neither closes nor removes a socket.
  return InstanceLock(std::make_unique<Held>(lock.release(), listener, std::move(socket_path)));
}

std::optional<RaiseRequest> InstanceLock::next_request() {
  // The listener is non-blocking, so an empty queue ends the loop with nothing. Connections from
  // other users are closed and skipped.
  while (held_ && held_->listener >= 0) {
    int fd = accept4(held_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return std::nullopt;
    }
    if (same_user(fd)) {
      return RaiseRequest(fd);
    }
    close(fd);
  }
  return std::nullopt;
}

Result<RaiseAnswer> ask_to_come_forward(const fs::path& directory,
                                        std::string_view name,
                                        std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  fs::path socket_path = directory / fmt::format("{}.sock", name);
  SocketAddress where;
  // A path too long even for the /proc/self/fd form is reported with ENAMETOOLONG's text.
  if (!make_address(socket_path, where)) {
    return fail(fmt::format(fmt::runtime(kSocketFailed), socket_path.string(),
                            system_error_text(ENAMETOOLONG)));
  }
  auto no_answer = [&] { return std::unexpected(no_raise_answer(limit)); };
  for (;;) {
    Descriptor connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.get() < 0) {
      return fail(
          fmt::format(fmt::runtime(kSocketFailed), socket_path.string(), system_error_text(errno)));
    }
    if (connect(connection.get(), reinterpret_cast<sockaddr*>(&where.address),
                sizeof where.address) != 0) {
      // The holder may not be listening yet: it takes the lock before it opens the socket.
      if (errno != ENOENT && errno != ECONNREFUSED && errno != EINTR) {
        return fail(fmt::format(fmt::runtime(kSocketFailed), socket_path.string(),
                                system_error_text(errno)));
      }
      // Gives up only when another pause would reach the deadline. With a 1000 ms limit, attempts
      // run about every 100 ms until less than 100 ms remain.
      if (Clock::now() + kRetryInterval >= deadline) {
        return no_answer();
      }
      std::this_thread::sleep_for(kRetryInterval);
      continue;
    }
    std::string received;
    for (;;) {
      // Rounds the time left up, so poll never gets 0 while time remains; once the deadline has
      // passed the asking ends.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return no_answer();
      }
      pollfd readable{connection.get(), POLLIN, 0};
      int ready = poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        return fail(fmt::format(fmt::runtime(kSocketFailed), socket_path.string(),
                                system_error_text(errno)));
      }
      // A timeout or an interrupted poll goes back and measures the time left again.
      if (ready <= 0) {
        continue;
      }
      char buffer[32];
      ssize_t got = read(connection.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      // End of stream or a read error drops this connection and falls through to a fresh attempt.
      if (got <= 0) {
        break;
      }
      received.append(buffer, static_cast<std::size_t>(got));
      // An answer may arrive in pieces, so received grows until read_raise_answer recognises it.
      if (auto answer = read_raise_answer(received)) {
        return *answer;
      }
    }
    // Closed unanswered: the holder ended or refused. Only the limit ends the asking.
    if (Clock::now() + kRetryInterval >= deadline) {
      return no_answer();
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace webshell
