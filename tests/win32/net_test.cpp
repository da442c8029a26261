// The loopback port picker and the connection probe on Winsock.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "webshell/net.h"

namespace korvane {
namespace {

// A listener on 127.0.0.1 at the given port, for as long as it lives.
class Listener {
 public:
  explicit Listener(std::uint16_t port) {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = socket_ != INVALID_SOCKET &&
                 bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(socket_, 4) == 0;
  }
  ~Listener() {
    if (socket_ != INVALID_SOCKET) {
      closesocket(socket_);
    }
    // WSACleanup runs only if this object's WSAStartup succeeded, so the start and cleanup counts
    // stay paired.
    if (started_) {
      WSACleanup();
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool listening() const { return listening_; }

 private:
  bool started_ = false;
  bool listening_ = false;
  SOCKET socket_ = INVALID_SOCKET;
};

// The picked port should be free, so nothing accepts on it until the listener opens it. Once the
// listener's scope closes its socket, the probe must again see no acceptance.
TEST(Loopback, PicksAFreePortThatAcceptsOnlyWhileSomethingListens) {
  auto port = webshell::pick_loopback_port();
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_GT(*port, 0);
  EXPECT_FALSE(webshell::loopback_accepts(*port));
  {
    Listener listener(*port);
    ASSERT_TRUE(listener.listening());
    EXPECT_TRUE(webshell::loopback_accepts(*port));
  }
  EXPECT_FALSE(webshell::loopback_accepts(*port));
}

}  // namespace
}  // namespace korvane
