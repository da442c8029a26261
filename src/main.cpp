#include "shell.h"
#include "webshell/platform.h"

int main() {
  auto app = korvane::build_shell(webshell::make_platform_backend());
  return app->run(korvane::on_run_event);
}
