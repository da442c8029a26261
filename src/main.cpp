#include <span>

#include "shell.h"
#include "webshell/platform.h"

int main(int argc, char** argv) {
  auto command_line = korvane::read_command_line(std::span<const char* const>(
      argv + (argc > 0 ? 1 : 0), static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  if (!command_line) {
    return korvane::kUsageStatus;
  }
  auto app = korvane::build_shell(webshell::make_platform_backend(), *command_line);
  return app->run(korvane::on_run_event);
}
