// path.resolve and the base directories of path.resolve-directory.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_table.h"
#include "webshell/app.h"

namespace webshell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each format takes one argument: the name that was asked for, or the operating system's message
// for why the current directory could not be read.
constexpr auto kUnknownDirectory = "the shell knows no base directory {}";
constexpr auto kNoWorkingDirectory = "the shell's working directory is unknown: {}";

using Locate = std::function<Result<fs::path>(App&)>;

// The backend's lookup is deferred until a command runs, and its result, error included, is
// returned unchanged.
Locate base(BaseDirectory directory) {
  return [directory](App& app) { return app.backend().base_directory(directory); };
}

// The application's own folder beneath a base directory, named by its identifier.
Locate own(BaseDirectory directory, std::string_view below = {}) {
  return [directory, below](App& app) -> Result<fs::path> {
    auto parent = app.backend().base_directory(directory);
    // A failed base lookup returns the backend's error instead of building a folder under nothing.
    if (!parent) {
      return parent;
    }
    fs::path folder = *parent / app.context().identity.identifier;
    // For example, a base /b and identifier x give /b/x for app-cache, and /b/x/logs for app-log.
    return below.empty() ? folder : folder / below;
  };
}

// Pairs the name a page passes with the lookup to run for it.
struct Directory {
  std::string_view name;
  Locate locate;
};

// The static local is built once, on first use. base_directory scans the entries in order, so if a
// name appeared twice, only the earlier entry would ever be used.
const std::vector<Directory>& directories() {
  static const std::vector<Directory> table = {
      {"audio", base(BaseDirectory::kAudio)},
      {"cache", base(BaseDirectory::kCache)},
      {"config", base(BaseDirectory::kConfig)},
      {"data", base(BaseDirectory::kData)},
      {"local-data", base(BaseDirectory::kLocalData)},
      {"desktop", base(BaseDirectory::kDesktop)},
      {"document", base(BaseDirectory::kDocument)},
      {"download", base(BaseDirectory::kDownload)},
      {"executable", base(BaseDirectory::kExecutable)},
      {"font", base(BaseDirectory::kFont)},
      {"home", base(BaseDirectory::kHome)},
      {"picture", base(BaseDirectory::kPicture)},
      {"public", base(BaseDirectory::kPublic)},
      {"runtime", base(BaseDirectory::kRuntime)},
      {"template", base(BaseDirectory::kTemplate)},
      {"video", base(BaseDirectory::kVideo)},
      {"resource", [](App& app) { return app.backend().resource_directory(); }},
      {"app-config", own(BaseDirectory::kConfig)},
      // The data root the shell settled at start: the test root in a test run.
      {"app-data", [](App& app) { return app.data_root(); }},
      {"app-local-data", own(BaseDirectory::kLocalData)},
      {"app-cache", own(BaseDirectory::kCache)},
      {"app-log", own(BaseDirectory::kLocalData, "logs")},
      {"temp", [](App& app) { return app.backend().temp_directory(); }},
  };
  return table;
}

Result<fs::path> base_directory(App& app, std::string_view name) {
  for (const auto& directory : directories()) {
    if (directory.name == name) {
      return directory.locate(app);
    }
  }
  // An unknown name, including an empty one, fails with that name in the message.
  return fail(fmt::format(kUnknownDirectory, name));
}

Result<fs::path> working_directory() {
  // The error_code overload turns a failure into a Result error instead of an exception.
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) {
    return fail(fmt::format(kNoWorkingDirectory, error.message()));
  }
  return current;
}

// Lexically normal, without the trailing separator a directory's name may carry ("/a/b/").
std::string normal(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // Trace: "/a/b/" stays "/a/b/" after normalizing, and its filename is empty, so parent_path
  // gives "/a/b". The root "/" has no relative path and is kept as it is.
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal.string();
}

}  // namespace

// Each entry maps a command name to its argument kinds and handler, and each handler returns the
// normalized path as a JSON string.
const PageCommands& path_commands() {
  static const PageCommands table = {
      {"path.resolve",
       {{{"paths", ArgumentKind::kTextList}},
        [](App&, const Invocation& call) -> Result<json> {
          // Resolution starts at the process's current directory, so an empty list yields that
          // directory, normalized.
          auto resolved = working_directory();
          if (!resolved) {
            return std::unexpected(resolved.error());
          }
          // Read from left to right: an absolute entry starts again from itself.
          for (const auto& part : text_list_argument(call.arguments, "paths")) {
            // Empty entries are skipped. operator/= with an absolute part replaces the whole path,
            // so a current directory /w with ["x", "/y", "z"] gives /y/z.
            if (!part.empty()) {
              *resolved /= part;
            }
          }
          return normal(*resolved);
        }}},
      {"path.resolve-directory",
       {{{"directory", ArgumentKind::kText}, {"path", ArgumentKind::kOptionalText}},
        [](App& app, const Invocation& call) -> Result<json> {
          auto directory = base_directory(app, text_argument(call.arguments, "directory"));
          if (!directory) {
            return std::unexpected(directory.error());
          }
          auto relative = optional_text_argument(call.arguments, "path");
          // An absolute path replaces the base directory under operator/, and ".." segments are
          // collapsed lexically, without checking the filesystem.
          return normal(relative ? *directory / *relative : *directory);
        }}},
  };
  return table;
}

}  // namespace webshell
