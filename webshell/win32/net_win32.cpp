#include "webshell/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include <fmt/format.h>

#include "text_win32.h"

namespace webshell {

namespace {

// A refused connection to a loopback port is retried by Windows for about two seconds before
// connect() gives up; the probe stops waiting long before that.
constexpr std::chrono::milliseconds kProbeWait{200};

// Winsock must be started once per process before the first socket; it stays up until exit.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string socket_error_text() {
  return win32::error_text(static_cast<unsigned long>(WSAGetLastError()));
}

// Closes a socket on every path out of a function. Not inherited by children.
class Socket {
 public:
  Socket()
      : socket_(winsock_started() ? WSASocketW(AF_INET,
                                               SOCK_STREAM,
                                               IPPROTO_TCP,
                                               nullptr,
                                               0,
                                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)
                                  : INVALID_SOCKET) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) {
      closesocket(socket_);
    }
  }
  SOCKET get() const { return socket_; }
  bool valid() const { return socket_ != INVALID_SOCKET; }

 private:
  SOCKET socket_;
};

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
    return fail(fmt::format("could not open a loopback socket: {}", socket_error_text()));
  }
  sockaddr_in address = loopback(0);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 1) != 0) {
    return fail(fmt::format("could not listen on 127.0.0.1: {}", socket_error_text()));
  }
  int length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(fmt::format("could not read the loopback port: {}", socket_error_text()));
  }
  return ntohs(address.sin_port);
}

bool loopback_accepts(std::uint16_t port) {
  Socket connection;
  if (!connection.valid()) {
    return false;
  }
  u_long non_blocking = 1;
  if (ioctlsocket(connection.get(), FIONBIO, &non_blocking) != 0) {
    return false;
  }
  sockaddr_in address = loopback(port);
  if (connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) {
    return false;
  }
  // Connected when writable; refused when the error set fires or the wait runs out.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(connection.get(), &writable);
  FD_SET(connection.get(), &failed);
  timeval wait{0, static_cast<long>(std::chrono::microseconds(kProbeWait).count())};
  if (select(0, nullptr, &writable, &failed, &wait) <= 0) {
    return false;
  }
  return FD_ISSET(connection.get(), &writable) != 0;
}

}  // namespace webshell
