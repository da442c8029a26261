/*
 * Checks the JSON arguments of an invocation against a list of named, typed expectations and reads
 * single values back out. check_arguments fails with a readable message at the first argument that
 * is missing, of the wrong kind or holding a NUL, while the readers never fail: a missing or
 * ill-typed value gives an empty string, an empty list, nullopt, 0 or the given default. fits and
 * whole_number are shared by both, so a value that passes the check is read back by the same rule.
 */
#include "webshell/arguments.h"

#include <cmath>

#include <fmt/format.h>

#include "webshell/plugin.h"

namespace webshell {

// Declared here because fits and count_argument use it before its definition at the end.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value);

namespace {

// Format strings for fmt, filled with the command name and the argument name in the order their
// braces show.
constexpr auto kNotAnObject = "the arguments of command {} must be one object of named values";
constexpr auto kMissing = "command {} needs the argument {}";
constexpr auto kWrongType = "argument {} of command {} must be {}";
constexpr auto kNul =
    "argument {} of command {} holds a NUL character, which no path or text may hold";

// A NUL would cut a path or a label short wherever it reaches the system.
bool holds_nul(const nlohmann::json& value) {
  if (value.is_string()) {
    // Arrays are searched at any depth; numbers, booleans and objects are never searched.
    return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (holds_nul(item)) {
        return true;
      }
    }
  }
  return false;
}

// Gives the wording of the wrong-type message.
std::string_view describe(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::kText:
    case ArgumentKind::kOptionalText:
      return "text";
    case ArgumentKind::kTextList:
      return "a list of texts";
    case ArgumentKind::kOptionalBool:
    case ArgumentKind::kBool:
      return "true or false";
    case ArgumentKind::kOptionalCount:
      return "a whole number of zero or more";
    case ArgumentKind::kId:
      return "a resource id (a whole number from 1)";
    case ArgumentKind::kIndex:
      return "a position (a whole number from 0)";
    case ArgumentKind::kOptionalNumber:
      return "a number";
    case ArgumentKind::kAny:
    case ArgumentKind::kOptionalAny:
      return "a value";
  }
  return "a value";
}

// kAny is not optional, yet check_arguments accepts a null for it as present.
bool optional(ArgumentKind kind) {
  return kind == ArgumentKind::kOptionalText || kind == ArgumentKind::kOptionalBool ||
         kind == ArgumentKind::kOptionalCount || kind == ArgumentKind::kOptionalNumber ||
         kind == ArgumentKind::kOptionalAny;
}

bool fits(ArgumentKind kind, const nlohmann::json& value) {
  switch (kind) {
    case ArgumentKind::kText:
    case ArgumentKind::kOptionalText:
      return value.is_string();
    case ArgumentKind::kTextList:
      if (!value.is_array()) {
        return false;
      }
      for (const auto& item : value) {
        if (!item.is_string()) {
          return false;
        }
      }
      return true;
    case ArgumentKind::kOptionalBool:
    case ArgumentKind::kBool:
      return value.is_boolean();
    case ArgumentKind::kOptionalCount:
      // Parsed text gives unsigned numbers, values made in code signed ones.
      return value.is_number_unsigned() ||
             (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case ArgumentKind::kId:
      // value_or(0) turns a missing or non-whole value into a failure: 3 fits, while 0, -2 and 1.5
      // do not.
      return whole_number(value).value_or(0) >= 1;
    case ArgumentKind::kIndex:
      // Floats fail even when whole, since whole_number accepts only integer JSON values.
      return whole_number(value).has_value();
    case ArgumentKind::kOptionalNumber:
      // Infinities and NaN are refused; they can reach here from values made in code.
      return value.is_number() && std::isfinite(value.get<double>());
    case ArgumentKind::kAny:
    case ArgumentKind::kOptionalAny:
      return true;
  }
  return false;
}

const nlohmann::json* member(const nlohmann::json& arguments, std::string_view name) {
  // A non-object yields nullptr, so every reader below accepts any JSON and falls back to its
  // default.
  if (!arguments.is_object()) {
    return nullptr;
  }
  auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

Result<> check_arguments(const Invocation& call, std::span<const ArgumentSpec> expected) {
  if (!call.arguments.is_object()) {
    return fail(fmt::format(kNotAnObject, call.command));
  }
  for (const auto& argument : expected) {
    const nlohmann::json* value = member(call.arguments, argument.name);
    // null counts as absent except for kAny, so a required text given as null is reported missing
    // rather than of the wrong type.
    bool absent = value == nullptr || (value->is_null() && argument.kind != ArgumentKind::kAny);
    if (absent) {
      // Members not named in the expected list are never looked at, so extra arguments pass.
      if (optional(argument.kind)) {
        continue;
      }
      return fail(fmt::format(kMissing, call.command, argument.name));
    }
    // Arguments are checked in the order given and the first failure is returned.
    if (!fits(argument.kind, *value)) {
      return fail(fmt::format(kWrongType, argument.name, call.command, describe(argument.kind)));
    }
    if ((argument.kind == ArgumentKind::kText || argument.kind == ArgumentKind::kOptionalText ||
         argument.kind == ArgumentKind::kTextList) &&
        holds_nul(*value)) {
      return fail(fmt::format(kNul, argument.name, call.command));
    }
  }
  return {};
}

std::string text_argument(const nlohmann::json& arguments, std::string_view name) {
  const nlohmann::json* value = member(arguments, name);
  // Absent or non-text values give an empty string, which the caller cannot tell from a given
  // empty text.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_argument(const nlohmann::json& arguments,
                                                  std::string_view name) {
  const nlohmann::json* value = member(arguments, name);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::vector<std::string> text_list_argument(const nlohmann::json& arguments,
                                            std::string_view name) {
  std::vector<std::string> result;
  if (const nlohmann::json* value = member(arguments, name);
      value != nullptr && value->is_array()) {
    for (const auto& item : *value) {
      // Non-text items are skipped, so the list may be shorter than the array.
      if (item.is_string()) {
        result.push_back(item.get<std::string>());
      }
    }
  }
  return result;
}

std::optional<std::uint64_t> count_argument(const nlohmann::json& arguments,
                                            std::string_view name) {
  const nlohmann::json* value = member(arguments, name);
  // The same rule as the check, so a negative integer gives nullopt instead of wrapping around.
  if (value == nullptr || !fits(ArgumentKind::kOptionalCount, *value)) {
    return std::nullopt;
  }
  return value->get<std::uint64_t>();
}

bool bool_argument(const nlohmann::json& arguments, std::string_view name, bool absent) {
  const nlohmann::json* value = member(arguments, name);
  // The caller's absent value is returned both when the member is missing and when it is not a
  // boolean.
  return value != nullptr && value->is_boolean() ? value->get<bool>() : absent;
}

std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  // Unsigned and non-negative signed integers are accepted; 2.0 gives nullopt because a float is
  // never an integer value.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t whole_argument(const nlohmann::json& arguments, std::string_view name) {
  const nlohmann::json* value = member(arguments, name);
  // A missing or invalid value gives 0, which kId never admits, so 0 stands for "no id".
  return value != nullptr ? whole_number(*value).value_or(0) : 0;
}

std::optional<double> optional_number_argument(const nlohmann::json& arguments,
                                               std::string_view name) {
  const nlohmann::json* value = member(arguments, name);
  // Any number is accepted and converted to double, integers included, and finiteness is not
  // checked here.
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  return value->get<double>();
}

}  // namespace webshell
