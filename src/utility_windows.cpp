/*
 * Opens, raises and closes the Settings and Help windows, which show the service's own pages
 * beside the console. open_utility_window drops any context value not on its allow list and passes
 * the rest to show_utility_window. That function raises a window already open under the kind's
 * label. Otherwise it builds the new window's address from the console window's current address,
 * or from the live service origin, and creates the window. close_utility_window sends focus back
 * to the console before destroying the utility window. A console window must exist for any new
 * utility window to open.
 */
#include "utility_windows.h"

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "console_window.h"
#include "shell_config.h"
#include "web_policy.h"
#include "webshell/uri.h"

namespace korvane {

namespace {

constexpr std::string_view kUnknownUtility = "Unknown {} utility window.";
constexpr std::string_view kMainWindowUnavailable = "{}'s main window is unavailable";
constexpr std::string_view kDoneOutsideUtility = "Only a {} utility window can use Done.";
constexpr std::string_view kAlreadyClosed = "The {} window is already closed.";
constexpr std::string_view kNotAWebAddress = "the console window's address {} is not a web address";

// label is both the lookup key for a utility name and the label of the window that gets created.
// path_segment becomes the whole path of the window's address.
struct UtilityKind {
  std::string_view label;
  std::string_view title;  // "{}" is the product name
  std::string_view path_segment;
  webshell::LogicalSize inner_size;
  webshell::LogicalSize min_inner_size;
  webshell::WindowButton minimize;
  webshell::WindowButton maximize;
};

// Settings hides its minimise and maximise buttons; Help shows both.
constexpr UtilityKind kUtilityKinds[] = {
    {"settings",
     "{} Settings",
     "setup",
     {980, 760},
     {720, 540},
     webshell::WindowButton::kHidden,
     webshell::WindowButton::kHidden},
    {"help",
     "{} Help",
     "help",
     {1040, 780},
     {760, 560},
     webshell::WindowButton::kShown,
     webshell::WindowButton::kShown},
};

// Values a page may pass along; anything else is dropped silently, whatever the kind.
constexpr std::string_view kReturnContexts[] = {"ingest", "review", "deliver", "handoff",
                                                "library"};
// The allow lists are matched exactly and with case: "keys" passes as a topic, but "Keys" or "keys
// " is dropped.
constexpr std::string_view kSections[] = {"identity", "recovery", "storage", "machine"};
constexpr std::string_view kTopics[] = {"keys",          "start",         "review",
                                        "library",       "privacy",       "recovery",
                                        "compatibility", "data-recovery", "deliver-handoff"};

const UtilityKind* find_kind(std::string_view utility) {
  for (const auto& kind : kUtilityKinds) {
    if (kind.label == utility) {
      return &kind;
    }
  }
  return nullptr;
}

std::optional<std::string> filtered(const std::optional<std::string>& value,
                                    std::span<const std::string_view> allowed) {
  // A missing value and a value that is not allowed both come back empty, so the caller cannot
  // tell them apart.
  if (value && std::ranges::find(allowed, *value) != allowed.end()) {
    return value;
  }
  return std::nullopt;
}

// The console's address with the path replaced by the utility's page and the query replaced by
// the form-encoded pairs; scheme, host, port and fragment stay as they are.
webshell::Result<std::string> utility_address(
    const std::string& console_address,
    std::string_view path_segment,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  webshell::UriPtr owner = webshell::parse_uri(console_address);
  // An address without a scheme or a host, such as about:blank, is refused. show_utility_window
  // substitutes the service origin before calling when a live service is known.
  if (!owner || !webshell::present(owner->scheme) || webshell::text_of(owner->hostText).empty()) {
    return webshell::fail(fmt::format(fmt::runtime(kNotAWebAddress), console_address));
  }
  const UriUriA& parsed = *owner;

  // The vector is sized in full before the links are set. Each node points to the next element,
  // and resizing later would move them.
  std::vector<UriQueryListA> query_list(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    query_list[i] = {pairs[i].first.c_str(), pairs[i].second.c_str(),
                     i + 1 < pairs.size() ? &query_list[i + 1] : nullptr};
  }
  char* query_text = nullptr;
  // URI_TRUE encodes spaces as "+" (form encoding), and URI_FALSE leaves line breaks as they are.
  // The call allocates the result, which is freed through the unique_ptr below.
  if (uriComposeQueryMallocExA(&query_text, query_list.data(), URI_TRUE, URI_FALSE) !=
      URI_SUCCESS) {
    webshell::fatal("form-encoding the utility page's query");
  }
  std::unique_ptr<char, decltype(&std::free)> query(query_text, &std::free);
  std::string query_string(query.get());

  // A shallow copy that points into the parsed address and the strings above; only the
  // original owns parser memory.
  UriPathSegmentA segment{
      {path_segment.data(), path_segment.data() + path_segment.size()}, nullptr, nullptr};
  UriUriA composed = parsed;
  // Credentials in the console's address are dropped, along with its path and query.
  composed.userInfo = {nullptr, nullptr};
  // One segment serves as both head and tail, so the path becomes exactly path_segment, for
  // example "setup" for Settings.
  composed.pathHead = &segment;
  composed.pathTail = &segment;
  composed.query = {query_string.data(), query_string.data() + query_string.size()};

  int required = 0;
  // The count excludes the terminator. The buffer gets one extra byte for it, and the final resize
  // removes it again.
  if (uriToStringCharsRequiredA(&composed, &required) != URI_SUCCESS) {
    return webshell::fail(fmt::format(fmt::runtime(kNotAWebAddress), console_address));
  }
  std::string address(static_cast<std::size_t>(required) + 1, '\0');
  if (uriToStringA(address.data(), &composed, required + 1, nullptr) != URI_SUCCESS) {
    return webshell::fail(fmt::format(fmt::runtime(kNotAWebAddress), console_address));
  }
  address.resize(static_cast<std::size_t>(required));
  return address;
}

// Show, then un-minimise, then focus: each only once the previous request went through.
webshell::Result<> bring_to_front(const webshell::Window& window) {
  if (auto shown = window.show(); !shown) {
    return shown;
  }
  if (auto restored = window.unminimize(); !restored) {
    return restored;
  }
  return window.focus();
}

}  // namespace

webshell::Result<> show_utility_window(webshell::App& app,
                                       std::string_view utility,
                                       const UtilityContext& context) {
  const UtilityKind* kind = find_kind(utility);
  if (kind == nullptr) {
    return webshell::fail(fmt::format(fmt::runtime(kUnknownUtility), config::kProductName));
  }
  // The title is built before the open-window check, though only a new window uses it.
  std::string title = fmt::format(fmt::runtime(kind->title), config::kProductName);

  // An open window keeps the address it was opened on; this call's context is not applied.
  if (auto existing = app.window(kind->label)) {
    return bring_to_front(*existing);
  }

  auto console = app.window(kConsoleLabel);
  if (!console) {
    return webshell::fail(fmt::format(fmt::runtime(kMainWindowUnavailable), config::kProductName));
  }
  auto console_address = console->url();
  if (!console_address) {
    return std::unexpected(console_address.error());
  }
  // A console that shows no page of the service (a crashed view, about:blank) still opens the
  // service's own utility pages, never another address.
  if (auto service = live_service_origin(app);
      service && address_origin(*console_address) != *service) {
    console_address = *service + "/";
  }
  // mode=window always comes first, followed by from, section and topic in that fixed order, each
  // added only when present. For example, only a topic of "keys" gives mode=window&topic=keys.
  std::vector<std::pair<std::string, std::string>> pairs{{"mode", "window"}};
  const std::pair<std::string_view, const std::optional<std::string>*> values[] = {
      {"from", &context.return_context}, {"section", &context.section}, {"topic", &context.topic}};
  for (const auto& [key, value] : values) {
    if (*value) {
      pairs.emplace_back(key, **value);
    }
  }
  auto address = utility_address(*console_address, kind->path_segment, pairs);
  if (!address) {
    return std::unexpected(address.error());
  }

  auto created = app.create_window({
      .label = std::string(kind->label),
      .url = webshell::WindowUrl::external(*address),
      .title = title,
      .inner_size = kind->inner_size,
      .min_inner_size = kind->min_inner_size,
      .minimize = kind->minimize,
      .maximize = kind->maximize,
  });
  if (!created) {
    return std::unexpected(created.error());
  }
  return created->focus();
}

webshell::Result<> open_utility_window(webshell::App& app,
                                       std::string_view utility,
                                       const UtilityContext& context) {
  // No filtering happens in show_utility_window, so this is the entry point for values that come
  // from a page.
  return show_utility_window(app, utility,
                             {.return_context = filtered(context.return_context, kReturnContexts),
                              .section = filtered(context.section, kSections),
                              .topic = filtered(context.topic, kTopics)});
}

webshell::Result<> close_utility_window(webshell::App& app, std::string_view utility) {
  if (find_kind(utility) == nullptr) {
    // Any label that is not a utility kind is refused, so this call can never destroy the console
    // or another window.
    return webshell::fail(fmt::format(fmt::runtime(kDoneOutsideUtility), config::kProductName));
  }
  auto window = app.window(utility);
  if (!window) {
    return webshell::fail(fmt::format(fmt::runtime(kAlreadyClosed), utility));
  }
  // Focus goes back to the console; a minimised console stays minimised.
  if (auto console = app.window(kConsoleLabel)) {
    // If showing or focusing the console fails, the call returns before destroy, so the utility
    // window stays open.
    if (auto shown = console->show(); !shown) {
      return shown;
    }
    if (auto focused = console->focus(); !focused) {
      return focused;
    }
  }
  return window->destroy();
}

}  // namespace korvane
