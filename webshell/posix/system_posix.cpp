// What the shell asks of the system beyond processes and files, in POSIX terms: variables, the
// search-path separator, the desktop's opener, the random source and the command line.

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "webshell/command_line.h"
#include "webshell/posix.h"
#include "webshell/process.h"
#include "webshell/random.h"

namespace webshell {

namespace {

#if defined(__APPLE__)
constexpr auto kDocumentOpener = "open";
#else
// Debian's program named "open" switches virtual terminals; the desktop opener is xdg-open.
constexpr auto kDocumentOpener = "xdg-open";
#endif

std::optional<Environment>& inherited() {
  static std::optional<Environment> environment;
  return environment;
}

}  // namespace

void remember_inherited_environment(Environment environment) {
  inherited() = std::move(environment);
}

bool same_variable_name(std::string_view a, std::string_view b) {
  return a == b;
}

std::optional<std::string> environment_variable(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr) {
    return std::string(value);
  }
  return std::nullopt;
}

char path_list_separator() {
  return ':';
}

Result<> open_externally(const std::string& uri, Unregistered) {
  auto& environment = inherited();
  return spawn_detached_with(kDocumentOpener, {uri}, environment ? &*environment : nullptr);
}

Result<> fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(system_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return arguments;
}

}  // namespace webshell
