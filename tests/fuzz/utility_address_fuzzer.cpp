// Opens the Settings window from a console window at any address, with any context values.
// Whenever it opens, its address must keep the console's scheme, host and port, name the
// Settings page and carry exactly the values given, which the form decoding gives back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utility_windows.h"
#include "webshell/app.h"
#include "webshell/fake_backend.h"
#include "webshell/uri.h"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The parts a page could give: the console's address, then "from", "section" and "topic",
// separated by line feeds; a missing part is an absent value.
std::vector<std::optional<std::string>> split(std::string_view text) {
  std::vector<std::optional<std::string>> parts;
  while (parts.size() < 4) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      parts.emplace_back(std::string(text));
      break;
    }
    parts.emplace_back(std::string(text.substr(0, end)));
    text.remove_prefix(end + 1);
  }
  parts.resize(4);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find('\0') != std::string_view::npos) {
    return 0;  // neither an address nor a page's text value reaches the shell with a NUL
  }
  auto parts = split(input);
  if (!parts[0]) {
    return 0;
  }
  auto owned = std::make_unique<webshell::FakeBackend>();
  webshell::FakeBackend* backend = owned.get();
  auto app = webshell::AppBuilder().build({}, std::move(owned));
  if (!app->create_window({.label = "console", .url = webshell::WindowUrl::external(*parts[0])})) {
    return 0;
  }
  auto shown = korvane::show_utility_window(*app, "settings", {parts[1], parts[2], parts[3]});
  if (!shown) {
    return 0;
  }
  const auto* window = backend->find("settings");
  require(window != nullptr);

  webshell::UriPtr console_uri = webshell::parse_uri(*parts[0]);
  webshell::UriPtr settings_uri = webshell::parse_uri(window->url);
  require(console_uri && settings_uri);
  const UriUriA& console = *console_uri;
  const UriUriA& settings = *settings_uri;
  require(webshell::text_of(settings.scheme) == webshell::text_of(console.scheme));
  require(webshell::text_of(settings.hostText) == webshell::text_of(console.hostText));
  require(webshell::text_of(settings.portText) == webshell::text_of(console.portText));
  require(settings.userInfo.first == nullptr);
  require(settings.pathHead != nullptr && settings.pathHead == settings.pathTail &&
          webshell::text_of(settings.pathHead->text) == "setup");

  std::vector<std::pair<std::string, std::string>> expected{{"mode", "window"}};
  const char* const keys[] = {"from", "section", "topic"};
  for (int i = 0; i < 3; ++i) {
    if (parts[i + 1]) {
      expected.emplace_back(keys[i], *parts[i + 1]);
    }
  }
  UriQueryListA* decoded = nullptr;
  int count = 0;
  require(uriDissectQueryMallocA(&decoded, &count, settings.query.first,
                                 settings.query.afterLast) == URI_SUCCESS);
  std::vector<std::pair<std::string, std::string>> found;
  for (auto* item = decoded; item != nullptr; item = item->next) {
    found.emplace_back(item->key, item->value != nullptr ? item->value : "");
  }
  uriFreeQueryListA(decoded);
  require(found == expected);
  return 0;
}
