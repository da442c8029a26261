// Builds page menus from any bytes, two bytes a step: what to do, and which of the ids made so
// far to do it with. Menus are made, nested, taken apart, shown and closed in every order; the
// shell must answer each step (a result or a sentence), keep its budgets, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "commands.h"
#include "permission_set.h"
#include "webshell/app.h"
#include "webshell/fake_backend.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fake = std::make_unique<webshell::FakeBackend>();
  webshell::FakeBackend* backend = fake.get();
  webshell::AppBuilder builder;
  builder.commands(korvane::handle_command);
  auto app = builder.build({.identity = {"Korvane", "0.1.0", "com.korvane.shell"},
                            .permissions = korvane::resolve_shell_permissions().value()},
                           std::move(fake));
  for (const char* label : {"console", "help"}) {
    (void)app->create_window(
        {.label = label, .url = webshell::WindowUrl::external("http://127.0.0.1:41000/")});
  }
  std::vector<std::uint64_t> ids = {0};
  auto call = [&](const char* command, json arguments, const char* label = "console") {
    auto result =
        app->invoke({.command = command, .arguments = std::move(arguments), .window_label = label});
    if (result && result->is_number_unsigned()) {
      ids.push_back(result->get<std::uint64_t>());
    }
    if (!result && result.error().message.empty()) {
      std::abort();  // every refusal says why
    }
  };
  for (std::size_t at = 0; at + 1 < size && at < 4000; at += 2) {
    std::uint8_t what = data[at];
    std::uint64_t id = ids[data[at + 1] % ids.size()];
    std::uint64_t other = ids[(data[at + 1] / 7) % ids.size()];
    switch (what % 12) {
      case 0:
        call("menu.new", json::object());
        break;
      case 1:
        call("menu.submenu", {{"text", "Sub"}});
        break;
      case 2:
        call("menu.item", {{"text", "Item"}, {"accelerator", "CmdOrCtrl+Shift+K"}});
        break;
      case 3:
        call("menu.append", {{"rid", id}, {"item", other}});
        break;
      case 4:
        call("menu.insert", {{"rid", id}, {"item", other}, {"position", what / 12}});
        break;
      case 5:
        call("menu.remove", {{"rid", id}, {"item", other}});
        break;
      case 6:
        call("resources.close", {{"rid", id}});
        break;
      case 7:
        call("menu.set-as-window-menu", {{"rid", id}});
        break;
      case 8:
        call("menu.set-as-app-menu", {{"rid", id}});
        break;
      case 9:
        call("menu.set-text", {{"rid", id}, {"text", "Changed"}});
        break;
      case 10:
        call("tray.new", {{"menu", id}});
        break;
      case 11:
        call("menu.items", {{"rid", id}}, what & 0x80 ? "help" : "console");
        break;
    }
  }
  backend->close_by_user("console");
  return 0;
}
