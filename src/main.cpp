#include <string>
#include <vector>

#include "shell.h"
#include "webshell/command_line.h"
#include "webshell/platform.h"

int main(int argc, char** argv) {
  // UTF-8 on every platform: on Windows the arguments are read from the wide command line.
  std::vector<std::string> arguments = webshell::program_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const auto& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  auto command_line = korvane::read_command_line(pointers);
  if (!command_line) {
    return korvane::kUsageStatus;
  }
  auto app = korvane::build_shell(webshell::make_platform_backend(), *command_line);
  return app->run(korvane::on_run_event);
}
