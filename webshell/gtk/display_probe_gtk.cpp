/*
 * Tells whether a display server the toolkit could use accepts a socket connection, and words the
 * line that a start without one reports. display_answers checks the GDK_BACKEND list, then tries
 * Wayland before X11. Each probe reads its environment variables and builds either a local socket
 * path or a host and port. It hands that to connects_local or connects_tcp, which open a socket,
 * try one connect and close it again, keeping no state between calls.
 */
#include "display_probe_gtk.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace webshell::gtk {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// abstract: the name lives in Linux's abstract namespace (a leading NUL), as X servers offer it.
bool connects_local(std::string_view path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;
  // The check leaves room for the leading NUL of an abstract name or the trailing NUL of a
  // filesystem path, which the zeroed address already holds.
  if (path.empty() || path.size() + offset >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // An abstract name's length counts its leading NUL and no terminator; a filesystem path's length
  // counts its terminating NUL.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                       (abstract ? 0 : 1));
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  close(fd);
  return connected;
}

bool connects_tcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool connected = false;
  // Each address the resolver returns is tried in turn until one connects.
  for (addrinfo* at = found; at != nullptr && !connected; at = at->ai_next) {
    int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0) {
      connected = connect(fd, at->ai_addr, at->ai_addrlen) == 0;
      close(fd);
    }
  }
  freeaddrinfo(found);
  return connected;
}

// DISPLAY is [protocol/][host]:number[.screen]; no host (or "unix") means the local socket.
bool x_display_answers() {
  std::string display = variable("DISPLAY");
  auto colon = display.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  // The screen part is dropped: "localhost:10.0" gives host "localhost" and number "10", so the
  // TCP probe goes to port 6010.
  number = number.substr(0, number.find('.'));
  // Allowing at most five digits keeps std::stoi within int range.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
      number.size() > 5) {
    return false;
  }
  if (auto slash = host.find('/'); slash != std::string::npos) {
    host = host.substr(slash + 1);
  }
  if (host.empty() || host == "unix") {
    std::string path = "/tmp/.X11-unix/X" + number;
    // ":0" probes "/tmp/.X11-unix/X0" in the abstract namespace first, then as a file.
    return connects_local(path, true) || connects_local(path, false);
  }
  return connects_tcp(host, 6000 + std::stoi(number));
}

// As the Wayland client library finds its server: WAYLAND_SOCKET, else WAYLAND_DISPLAY (by
// default "wayland-0"), relative to XDG_RUNTIME_DIR unless absolute.
bool wayland_answers() {
  // A WAYLAND_SOCKET is an already open connection handed to the process, so it counts without a
  // probe.
  if (!variable("WAYLAND_SOCKET").empty()) {
    return true;
  }
  std::string name = variable("WAYLAND_DISPLAY");
  if (name.empty()) {
    name = "wayland-0";
  }
  if (name.front() != '/') {
    std::string runtime = variable("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
      return false;
    }
    name = runtime + "/" + name;
  }
  return connects_local(name, false);
}

// GDK_BACKEND is a comma-separated list; "*" or none allows every backend.
bool backend_allowed(std::string_view backend) {
  std::string allowed = variable("GDK_BACKEND");
  if (allowed.empty()) {
    return true;
  }
  std::string_view rest = allowed;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (item == "*" || item == backend) {
      return true;
    }
    // With "x11,wayland" and backend "wayland", the first item fails and rest becomes "wayland",
    // which matches; an empty item never matches.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

}  // namespace

bool display_answers() {
  // Short-circuiting keeps the X display from being probed once Wayland answers.
  return (backend_allowed("wayland") && wayland_answers()) ||
         (backend_allowed("x11") && x_display_answers());
}

std::string no_display_line(std::string_view product) {
  std::string tried;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // The variable is read directly, so one that is set but empty is still listed; with only
    // DISPLAY=":0" the line ends "cannot open display (tried DISPLAY=:0)".
    if (const char* value = std::getenv(name); value != nullptr) {
      tried += fmt::format("{}{}={}", tried.empty() ? "" : ", ", name, value);
    }
  }
  return fmt::format(
      "{} shell failed to start: cannot open display ({})", product,
      tried.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set" : "tried " + tried);
}

}  // namespace webshell::gtk
