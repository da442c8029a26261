// A stand-in console service for the shell's tests on Windows, as tests/unit/scripts/service.py
// is on Linux: the shell starts it as its Python runtime (with serve.py and the shell's usual
// arguments), and KORVANE_UNIT_SERVICE_MODE picks its behaviour. It announces itself by writing
// the token into the ready file, renamed into place, and listens on the loopback port it was
// given, so the start-up wait, its limit and its sentences run on Windows' own calls.
#include <windows.h>
#include <winsock2.h>

#include <ws2tcpip.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text_win32.h"
#include "webshell/atomic_file.h"
#include "webshell/command_line.h"
#include "webshell/process.h"

namespace {

std::string variable(const char* name) {
  return webshell::environment_variable(name).value_or("");
}

void write_ready(const std::string& content) {
  // Written beside the file and renamed into place, as the real service does.
  std::filesystem::path ready = webshell::win32::to_wide(variable("KORVANE_READY_FILE"));
  (void)webshell::replace_file(ready, content);
}

SOCKET listen_on(int port) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server == INVALID_SOCKET ||
      bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server, 8) != 0) {
    std::exit(4);
  }
  return server;
}

void record(const std::vector<std::string>& arguments) {
  std::string path = variable("KORVANE_UNIT_SERVICE_RECORD");
  if (path.empty()) {
    return;
  }
  nlohmann::json out;
  out["argv"] = arguments;
  out["cwd"] = webshell::win32::to_utf8(std::filesystem::current_path().wstring());
  out["env"] = nlohmann::json::array();
  for (const auto& [name, value] : webshell::current_environment()) {
    out["env"].push_back({name, value});
  }
  out["pid"] = GetCurrentProcessId();
  // A console of its own (which FFmpeg's children share) but no window for it: what the shell's
  // start must give a console-subsystem service.
  out["console"] = GetConsoleCP() != 0;
  out["console_window"] = GetConsoleWindow() != nullptr;
  (void)webshell::replace_file(webshell::win32::to_wide(path), out.dump());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments = webshell::program_arguments(argc, argv);
  record(arguments);
  std::string mode = variable("KORVANE_UNIT_SERVICE_MODE");
  if (mode.empty()) {
    mode = "ready";
  }
  std::string token = variable("KORVANE_READY_TOKEN");
  int port = 0;
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--port") {
      port = std::atoi(arguments[i + 1].c_str());
    }
  }

  if (mode == "exit3") {
    return 3;
  }
  if (mode == "announce-exit3") {
    // Dies between its announcement and its listener.
    write_ready(token);
    return 3;
  }
  if (mode == "no-listen") {
    write_ready(token);
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "late-listen") {
    write_ready(token);
    Sleep(600);
  }
  SOCKET server = listen_on(port);
  if (mode == "ready") {
    write_ready(token);
  } else if (mode == "newline") {
    write_ready(token + "\n");
  } else if (mode == "wrong-token") {
    write_ready(std::string(token.size(), 'x'));
  }
  for (;;) {
    SOCKET connection = accept(server, nullptr, nullptr);
    if (connection != INVALID_SOCKET) {
      closesocket(connection);
    }
  }
}
