#include "webshell/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace webshell {

namespace {

// Closes a socket on every path out of a function.
class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec. A failed socket() leaves
  // fd_ at -1, which valid() reports as false.
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Port and address are stored in network byte order. Port 0 asks bind for any free port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Result<std::uint16_t> pick_loopback_port() {
  Socket listener;
  if (!listener.valid()) {
    return fail(fmt::format("could not open a loopback socket: {}", system_error_text(errno)));
  }
  sockaddr_in address = loopback(0);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 1) != 0) {
    return fail(fmt::format("could not listen on 127.0.0.1: {}", system_error_text(errno)));
  }
  // getsockname overwrites address with the bound one, whose sin_port holds the port the kernel
  // chose.
  socklen_t length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(fmt::format("could not read the loopback port: {}", system_error_text(errno)));
  }
  return ntohs(address.sin_port);
}

// Makes one blocking connect, retried only when a signal interrupts it. A refused connection, or a
// socket that cannot be opened, gives false.
bool loopback_accepts(std::uint16_t port) {
  Socket connection;
  if (!connection.valid()) {
    return false;
  }
  sockaddr_in address = loopback(port);
  int result = 0;
  do {
    result = connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace webshell
