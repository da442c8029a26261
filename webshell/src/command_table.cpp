/*
 * Shared helpers for the grouped page-command tables. They dispatch a call through one table, pick
 * the window a call targets, read bounded whole-number arguments, and shape sizes, positions and
 * monitors as JSON.
 */
#include "command_table.h"

#include <cmath>

#include <fmt/format.h>

namespace webshell {

namespace {

constexpr auto kNotWhole = "argument {} of command {} must be a whole number from {} to {}";

}  // namespace

// An empty result means the table lacks the command, which lets a caller try the next table. A
// command that is found but whose arguments fail the check returns that error without running.
CommandResult run_page_command(const PageCommands& table, App& app, const Invocation& call) {
  auto it = table.find(call.command);
  if (it == table.end()) {
    return std::nullopt;
  }
  if (auto checked = check_arguments(call, it->second.arguments); !checked) {
    return std::unexpected(checked.error());
  }
  return it->second.run(app, call);
}

std::string target_window(const Invocation& call) {
  return optional_text_argument(call.arguments, "label").value_or(call.window_label);
}

Result<std::int64_t> integer_argument(const Invocation& call,
                                      std::string_view name,
                                      std::int64_t min,
                                      std::int64_t max) {
  // A missing argument reads as this null value. It matches none of the number kinds below, so it
  // is refused with the range message.
  static const nlohmann::json absent;
  const nlohmann::json& value = call.arguments.contains(name) ? call.arguments.at(name) : absent;
  auto refuse = [&] { return fail(fmt::format(kNotWhole, name, call.command, min, max)); };
  std::int64_t number = 0;
  // Unsigned values are compared as unsigned first, so a value beyond the int64 range cannot wrap
  // to a negative number before the range check.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
      return refuse();
    }
    number = static_cast<std::int64_t>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // JavaScript has one number type: 3.0 is the page's 3, 3.5 is no whole number.
    double real = value.get<double>();
    // The negated form also refuses NaN, which fails every comparison. For example, 3.0 in [0, 10]
    // becomes 3, while 3.5 or 1e30 is refused.
    if (!(real >= static_cast<double>(min) && real <= static_cast<double>(max)) ||
        std::trunc(real) != real) {
      return refuse();
    }
    number = static_cast<std::int64_t>(real);
  } else {
    return refuse();
  }
  // The final range test for integer input; float input already passed it above.
  if (number < min || number > max) {
    return refuse();
  }
  return number;
}

nlohmann::json size_json(PhysicalSize size) {
  return {{"width", size.width}, {"height", size.height}};
}

nlohmann::json position_json(PhysicalPosition position) {
  return {{"x", position.x}, {"y", position.y}};
}

nlohmann::json monitor_json(const Monitor& monitor) {
  return {{"position", position_json(monitor.position)},
          {"size", size_json(monitor.size)},
          {"scaleFactor", monitor.scale_factor}};
}

}  // namespace webshell
