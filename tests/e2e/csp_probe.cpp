// A window of the real platform layer that shows one built-in page under a content security
// policy, for the end-to-end check that the shell's policy keeps page script from running.
//
//   CSP_PROBE_PAGE    a Brotli-compressed HTML file, served as the built-in "/index.html"
//   CSP_PROBE_POLICY  the policy to send it under; the shell's own policy when unset
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "backend_gtk.h"
#include "shell_config.h"
#include "webshell/app.h"

int main() {
  const char* page_path = std::getenv("CSP_PROBE_PAGE");
  if (page_path == nullptr) {
    std::fprintf(stderr, "csp_probe: CSP_PROBE_PAGE is not set\n");
    return 2;
  }
  std::ifstream file(page_path, std::ios::binary);
  static const std::vector<std::uint8_t> compressed{std::istreambuf_iterator<char>(file), {}};
  const char* policy = std::getenv("CSP_PROBE_POLICY");

  webshell::Context context{
      .identity = {.name = "CSP probe", .version = "0", .identifier = "com.korvane.csp-probe"},
      .pages = {{"/index.html", compressed}},
      .content_security_policy =
          policy != nullptr ? policy : std::string(korvane::config::kContentSecurityPolicy),
  };
  webshell::AppBuilder builder;
  builder.setup([](webshell::App& app) -> webshell::Result<> {
    auto window = app.create_window({.label = "probe",
                                     .url = webshell::WindowUrl::built_in("/index.html"),
                                     .title = "CSP probe",
                                     .inner_size = {400, 300}});
    if (!window) {
      return std::unexpected(window.error());
    }
    return {};
  });
  auto app = builder.build(std::move(context), std::make_unique<webshell::gtk::GtkBackend>());
  return app->run([](webshell::App&, webshell::RunEvent) {});
}
