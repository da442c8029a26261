/*
 * Builds the console's loopback address from the service port and opens the main window on it.
 * Also picks the window that a reload or zoom acts on: a focused utility window, else the console.
 */
#include "console_window.h"

#include <fmt/format.h>

#include "shell_config.h"
#include "webshell/uri.h"

namespace korvane {

namespace {

// Whether the text parses as an absolute URL; the address is built here, so a failure is a
// programming error.
bool parses_as_url(const std::string& text) {
  auto uri = webshell::parse_uri(text);
  // A relative reference can parse but has no scheme, so both the parse and the scheme are
  // required.
  return uri && webshell::present(uri->scheme);
}

}  // namespace

std::string console_address(std::uint16_t port) {
  std::string address = fmt::format("http://127.0.0.1:{}/", port);
  if (!parses_as_url(address)) {
    webshell::fatal("the console address built from a port is not a valid URL: " + address);
  }
  return address;
}

webshell::Result<webshell::Window> open_console_window(webshell::App& app, std::uint16_t port) {
  std::string address = console_address(port);
  return app.create_window({
      .label = std::string(kConsoleLabel),
      .url = webshell::WindowUrl::external(address),
      .title = std::string(config::kProductName),
      .inner_size = {1440, 900},
      .min_inner_size = kConsoleMinimumSize,
  });
}

std::optional<webshell::Window> working_window(webshell::App& app) {
  // Settings is asked first, so it wins if both utility windows report focus. An error from
  // is_focused counts as not focused.
  for (std::string_view label : {kSettingsLabel, kHelpLabel}) {
    if (auto window = app.window(label)) {
      if (auto focused = window->is_focused(); focused && *focused) {
        return window;
      }
    }
  }
  return app.window(kConsoleLabel);
}

}  // namespace korvane
