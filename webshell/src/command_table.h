#pragma once

// The page commands of the layer beyond its core set, one table per group. Each table is data:
// a command's name, the arguments it expects and what it does.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webshell/arguments.h"
#include "webshell/error.h"
#include "webshell/geometry.h"
#include "webshell/plugin.h"

namespace webshell {

class App;

struct PageCommand {
  std::vector<ArgumentSpec> arguments;
  std::function<Result<nlohmann::json>(App&, const Invocation&)> run;
};

using PageCommands = std::map<std::string, PageCommand, std::less<>>;

// Runs the command if the table has it, after checking its arguments; empty otherwise.
CommandResult run_page_command(const PageCommands& table, App& app, const Invocation& call);

// window_queries.cpp: window and web view queries, the developer-tools toggle.
const PageCommands& window_query_commands();
// path_commands.cpp: path.resolve and path.resolve-directory.
const PageCommands& path_commands();
// image_commands.cpp: image.* and resources.close.
const PageCommands& image_commands();

// The window a call is about: the one it names as label, else the caller's.
std::string target_window(const Invocation& call);

// A whole-number argument within [min, max]; the error names the argument and the range.
Result<std::int64_t> integer_argument(const Invocation& call,
                                      std::string_view name,
                                      std::int64_t min,
                                      std::int64_t max);

nlohmann::json size_json(PhysicalSize size);
nlohmann::json position_json(PhysicalPosition position);
nlohmann::json monitor_json(const Monitor& monitor);

}  // namespace webshell
