/*
 * Turns a shipped resource's relative location under the backend's resource directory into a
 * native-separator path. It checks that the path exists as the expected kind and otherwise fails
 * with one sentence.
 */
#include "resources.h"

#include <system_error>

#include <fmt/format.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoResourceDirectory = "could not locate bundled {} at {}: {}";
constexpr std::string_view kMissing = "bundled {} {} is missing at {}";

}  // namespace

webshell::Result<fs::path> locate_resource(webshell::App& app,
                                           std::string_view label,
                                           std::string_view relative,
                                           ResourceKind kind) {
  // With no resource directory, the message names the resource, its relative path and the
  // backend's reason.
  auto base = app.backend().resource_directory();
  if (!base) {
    return webshell::fail(
        fmt::format(fmt::runtime(kNoResourceDirectory), label, relative, base.error().message));
  }
  // Native separators throughout, so messages and launched commands name one path style.
  fs::path candidate = (*base / fs::path(relative)).make_preferred();
  std::error_code error;
  // A filesystem error sets error and yields false, so it is reported as missing rather than
  // thrown.
  bool present = kind == ResourceKind::kDirectory ? fs::is_directory(candidate, error)
                                                  : fs::is_regular_file(candidate, error);
  if (!present) {
    return webshell::fail(fmt::format(fmt::runtime(kMissing), label,
                                      kind == ResourceKind::kDirectory ? "directory" : "file",
                                      candidate.string()));
  }
  return candidate;
}

}  // namespace korvane
