#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webshell/error.h"

namespace webshell {

struct Invocation;

// What a command expects of one named argument. Optional arguments that are missing or null
// count as absent.
enum class ArgumentKind {
  kText,
  kOptionalText,
  kTextList,
  kOptionalBool,
  kOptionalCount,  // a whole number, zero or more
  kBool,
  kId,     // a resource id: a whole number from 1
  kIndex,  // a position: a whole number from 0
  kOptionalNumber,
  kAny,  // required, any JSON value (an event's payload may be null)
  kOptionalAny,
};

struct ArgumentSpec {
  std::string_view name;
  ArgumentKind kind;
};

// Checks a call's arguments against what its command expects, before the command runs.
// Unknown keys are ignored. The error names the command and the argument.
Result<> check_arguments(const Invocation& call, std::span<const ArgumentSpec> expected);

// Readers for arguments that check_arguments has accepted.
std::string text_argument(const nlohmann::json& arguments, std::string_view name);
std::optional<std::string> optional_text_argument(const nlohmann::json& arguments,
                                                  std::string_view name);
std::vector<std::string> text_list_argument(const nlohmann::json& arguments, std::string_view name);
std::optional<std::uint64_t> count_argument(const nlohmann::json& arguments, std::string_view name);
bool bool_argument(const nlohmann::json& arguments, std::string_view name, bool absent);
// A JSON value that is a whole number from 0, however the parser stored it.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value);
// kId and kIndex.
std::uint64_t whole_argument(const nlohmann::json& arguments, std::string_view name);
std::optional<double> optional_number_argument(const nlohmann::json& arguments,
                                               std::string_view name);

}  // namespace webshell
