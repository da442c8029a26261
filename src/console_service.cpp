#include "console_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "app_state.h"
#include "console_window.h"
#include "menu.h"
#include "resources.h"
#include "shell_config.h"
#include "test_root.h"
#include "web_policy.h"
#include "webshell/change_watch.h"
#include "webshell/files.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartFailed = "failed to start {} via {}: {}";
constexpr std::string_view kExitedEarly = "the local {} service exited during startup ({})";
constexpr std::string_view kNoAnswer = "the local {} service did not answer within 20 seconds";
constexpr std::string_view kClockBeforeEpoch =
    "the system clock is set before 1970-01-01 00:00:00 UTC";

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool accepts_connection(std::uint16_t port) {
  FileDescriptor socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) {
    return false;
  }
  sockaddr_in address = loopback(port);
  int result = 0;
  do {
    result = connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Reads at most one byte more than the token: a longer file cannot match, however large.
// Never blocks: a pipe put where the file belongs would otherwise hold the open (and the
// start-up with it) for ever, past the limit.
bool ready_file_holds(const fs::path& path, const std::string& token) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) {
    return false;
  }
  std::string content(token.size() + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    ssize_t got = read(file.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content == token;
}

// Wide enough for any nanosecond count the clock can report.
__extension__ typedef unsigned __int128 Nanoseconds;

std::string decimal(Nanoseconds value) {
  if (value == 0) {
    return "0";
  }
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

webshell::Result<std::uint16_t> pick_loopback_port() {
  FileDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    return webshell::fail(
        fmt::format("could not open a loopback socket: {}", webshell::system_error_text(errno)));
  }
  sockaddr_in address = loopback(0);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 1) != 0) {
    return webshell::fail(
        fmt::format("could not listen on 127.0.0.1: {}", webshell::system_error_text(errno)));
  }
  socklen_t length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return webshell::fail(
        fmt::format("could not read the loopback port: {}", webshell::system_error_text(errno)));
  }
  return ntohs(address.sin_port);
}

webshell::Result<std::string> make_ready_token() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) {
    return webshell::fail(std::string(kClockBeforeEpoch));
  }
  auto whole_seconds = duration_cast<seconds>(since_epoch);
  auto sub_second = duration_cast<nanoseconds>(since_epoch - whole_seconds);
  // Computed in 128 bits so the count is never truncated, whatever the clock says.
  Nanoseconds total = static_cast<Nanoseconds>(whole_seconds.count()) * 1'000'000'000u +
                      static_cast<Nanoseconds>(sub_second.count());
  return fmt::format("{}-{}", getpid(), decimal(total));
}

webshell::Result<> wait_for_console_service(webshell::ChildProcess& child,
                                            std::uint16_t port,
                                            const fs::path& ready_file,
                                            const std::string& token,
                                            std::chrono::milliseconds limit,
                                            std::chrono::milliseconds poll_interval) {
  auto started = std::chrono::steady_clock::now();
  // Created before the first check, so a write that lands in between still wakes the wait.
  webshell::ChangeWatch watch(ready_file, child);
  for (;;) {
    if (std::chrono::steady_clock::now() - started >= limit) {
      return webshell::fail(fmt::format(fmt::runtime(kNoAnswer), config::kProductName));
    }
    auto ended = child.try_wait();
    if (!ended) {
      return std::unexpected(ended.error());
    }
    if (*ended) {
      return webshell::fail(
          fmt::format(fmt::runtime(kExitedEarly), config::kProductName, (*ended)->describe()));
    }
    if (ready_file_holds(ready_file, token) && accepts_connection(port)) {
      return {};
    }
    // Wakes early when the ready file is written or the service ends, so the console opens as
    // soon as the service is up; the interval still bounds every wait.
    watch.wait_for(poll_interval);
  }
}

webshell::LaunchSpec console_launch_spec(const fs::path& python,
                                         const fs::path& pipeline,
                                         const fs::path& ffmpeg,
                                         const fs::path& data_root,
                                         std::uint16_t port,
                                         const fs::path& ready_file,
                                         const std::string& token,
                                         webshell::Environment environment) {
  fs::path database = data_root / "korvane.db";
  std::string search_path = ffmpeg.parent_path().string();
  for (const auto& [name, value] : environment) {
    if (name == "PATH" && !value.empty()) {
      search_path += ":" + value;
    }
  }
  webshell::set_variable(environment, "KORVANE_READY_FILE", ready_file.string());
  webshell::set_variable(environment, "KORVANE_READY_TOKEN", token);
  webshell::set_variable(environment, "PATH", search_path);
  webshell::set_variable(environment, "KORVANE_APP_DATA_ROOT", data_root.string());
  webshell::set_variable(environment, "KORVANE_DATA_DIR", data_root.string());
  webshell::set_variable(environment, "KORVANE_CONFIG_DIR", (data_root / "config").string());
  webshell::set_variable(environment, "KORVANE_PYTHON", python.string());
  webshell::set_variable(environment, "KORVANE_PROFILE", "release");
  webshell::set_variable(environment, "PYTHONDONTWRITEBYTECODE", "1");
  return {
      .program = python,
      .arguments = {(pipeline / "serve.py").string(), "--port", std::to_string(port), "--db",
                    database.string()},
      .working_directory = pipeline,
      .environment = std::move(environment),
  };
}

webshell::Result<> start_console(webshell::App& app, std::chrono::milliseconds limit) {
  auto python = locate_resource(app, kPythonRuntime);
  if (!python) {
    return std::unexpected(python.error());
  }
  auto pipeline = locate_resource(app, kPipeline);
  if (!pipeline) {
    return std::unexpected(pipeline.error());
  }
  auto ffmpeg = locate_resource(app, kFfmpeg);
  if (!ffmpeg) {
    return std::unexpected(ffmpeg.error());
  }
  if (auto ffprobe = locate_resource(app, kFfprobe); !ffprobe) {
    return std::unexpected(ffprobe.error());
  }
  auto terminology = locate_resource(app, kTerminology);
  if (!terminology) {
    return std::unexpected(terminology.error());
  }
  if (!ffmpeg->has_parent_path()) {
    webshell::fatal("bundled FFmpeg executable has a parent");
  }

  auto data_root = application_data_root(app);
  if (!data_root) {
    return std::unexpected(data_root.error());
  }
  if (auto created = webshell::make_directories(*data_root); !created) {
    return created;
  }
  // The engine keeps its website data under the data root; it may warm up from here on.
  if (auto engine = start_web_engine(app, *data_root); !engine) {
    return engine;
  }
  fs::path database = *data_root / "korvane.db";
  auto port = pick_loopback_port();
  if (!port) {
    return std::unexpected(port.error());
  }
  auto token = make_ready_token();
  if (!token) {
    return std::unexpected(token.error());
  }
  if (!database.has_parent_path()) {
    webshell::fatal("db has parent");
  }
  fs::path runtime = database.parent_path() / "runtime";
  if (auto created = webshell::make_directories(runtime); !created) {
    return created;
  }
  fs::path ready_file = runtime / ("service-ready-" + *token + ".txt");

  webshell::LaunchSpec launch =
      console_launch_spec(*python, *pipeline, *ffmpeg, *data_root, *port, ready_file, *token,
                          webshell::current_environment());
  auto child = webshell::spawn(launch);
  if (!child) {
    return webshell::fail(fmt::format(fmt::runtime(kStartFailed), config::kProductName,
                                      python->string(), child.error().message));
  }
  if (auto ready = wait_for_console_service(*child, *port, ready_file, *token, limit); !ready) {
    (void)child->kill();
    (void)child->wait();
    remove_quietly(ready_file);
    return ready;
  }
  remove_quietly(ready_file);
  {
    auto& server = app.state<ServerChild>();
    std::lock_guard lock(server.mutex);
    server.child = std::move(*child);
  }
  service_started(app, *port);

  auto window = open_console_window(app, *port);
  if (!window) {
    return std::unexpected(window.error());
  }
  if (auto receipt = install_dimension_receipt(app, *window); !receipt) {
    return receipt;
  }
  return install_menu(app, std::move(*terminology));
}

}  // namespace korvane
