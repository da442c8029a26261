#include "resources.h"

#include <system_error>

#include <fmt/format.h>

#include "shell_config.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoExecutable =
    "could not locate bundled {} at {}: the resource resolver reported {}, and the running "
    "executable could not be identified: {}";
constexpr std::string_view kNotInBundle =
    "could not locate bundled {} at {}: the resource resolver reported {}, and the running "
    "executable is not inside a macOS Contents/MacOS directory: {}";
constexpr std::string_view kNoResourceDirectory =
    "{}'s resource directory is missing at {} while resolving bundled {} at {}; the resource "
    "resolver reported {}";
constexpr std::string_view kMissing = "bundled {} {} is missing at {}";

bool directory_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The layout of a macOS application package: Contents/MacOS/<exe> beside Contents/Resources.
webshell::Result<fs::path> package_resources(webshell::App& app,
                                             std::string_view label,
                                             std::string_view relative,
                                             const std::string& resolver_error) {
  auto executable = app.backend().executable();
  if (!executable) {
    return webshell::fail(fmt::format(fmt::runtime(kNoExecutable), label, relative, resolver_error,
                                      executable.error().message));
  }
  fs::path parent = executable->parent_path();
  fs::path grandparent = parent.parent_path();
  // A path directly under the root has no grandparent of its own ("/" is its own parent).
  bool has_parents = executable->has_parent_path() && parent.has_parent_path() &&
                     parent != parent.root_path() && directory_exists(parent) &&
                     directory_exists(grandparent);
  if (!has_parents) {
    return webshell::fail(fmt::format(fmt::runtime(kNotInBundle), label, relative, resolver_error,
                                      executable->string()));
  }
  fs::path resources = grandparent / "Resources";
  if (!directory_exists(resources)) {
    return webshell::fail(fmt::format(fmt::runtime(kNoResourceDirectory), config::kProductName,
                                      resources.string(), label, relative, resolver_error));
  }
  return resources;
}

}  // namespace

webshell::Result<fs::path> locate_resource(webshell::App& app,
                                           std::string_view label,
                                           std::string_view relative,
                                           ResourceKind kind) {
  fs::path base;
  if (auto directory = app.backend().resource_directory()) {
    base = *directory;
  } else {
    auto fallback = package_resources(app, label, relative, directory.error().message);
    if (!fallback) {
      return fallback;
    }
    base = *fallback;
  }
  fs::path candidate = base / fs::path(relative);
  std::error_code error;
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
