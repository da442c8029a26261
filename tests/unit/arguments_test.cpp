#include "webshell/arguments.h"

#include <set>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "webshell/plugin.h"

namespace korvane {
namespace {

using nlohmann::json;
using webshell::ArgumentKind;

// Every kind of argument against every kind of JSON value a page can send: only the kind's own
// values pass; a missing or null optional is absent; everything else names the argument.
TEST(CheckArguments, EveryKindRefusesEveryOtherTypeOfValue) {
  using Names = std::set<std::string_view>;
  struct Kind {
    ArgumentKind kind;
    const char* wanted;  // how the error describes it
    Names passing;       // the values below that pass
  };
  const Names everything{"null",       "true",       "integer",     "unsigned",
                         "fraction",   "text",       "empty text",  "texts",
                         "empty list", "mixed list", "nested list", "object"};
  const Kind kinds[] = {
      {ArgumentKind::kText, "text", {"text", "empty text"}},
      {ArgumentKind::kOptionalText, "text", {"null", "text", "empty text"}},
      {ArgumentKind::kTextList, "a list of texts", {"texts", "empty list"}},
      {ArgumentKind::kOptionalBool, "true or false", {"null", "true"}},
      {ArgumentKind::kAny, "", everything},
      {ArgumentKind::kOptionalAny, "", everything},
  };
  const std::pair<std::string_view, json> values[] = {
      {"null", nullptr},
      {"true", true},
      {"integer", -3},
      {"unsigned", 18446744073709551615ULL},
      {"fraction", 0.5},
      {"text", "settings"},
      {"empty text", ""},
      {"texts", json::array({"a", "b"})},
      {"empty list", json::array()},
      {"mixed list", json::array({"a", 1})},
      {"nested list", json::array({json::array({"a"})})},
      {"object", json::object({{"utility", "settings"}})},
  };

  for (const auto& kind : kinds) {
    const webshell::ArgumentSpec expected[] = {{"value", kind.kind}};
    for (const auto& [name, value] : values) {
      webshell::Invocation call{.command = "probe", .arguments = {{"value", value}}};
      auto checked = webshell::check_arguments(call, expected);
      if (kind.passing.contains(name)) {
        EXPECT_TRUE(checked) << kind.wanted << " / " << name;
      } else if (name == "null") {
        ASSERT_FALSE(checked) << kind.wanted << " / " << name;
        EXPECT_EQ(checked.error().message, "command probe needs the argument value");
      } else {
        ASSERT_FALSE(checked) << kind.wanted << " / " << name;
        EXPECT_EQ(checked.error().message,
                  fmt::format("argument value of command probe must be {}", kind.wanted));
      }
    }
    // Arguments that are no object at all, whatever the command expects.
    for (const auto& [name, value] : values) {
      if (value.is_object()) {
        continue;
      }
      webshell::Invocation call{.command = "probe", .arguments = value};
      auto checked = webshell::check_arguments(call, expected);
      ASSERT_FALSE(checked) << name;
      EXPECT_EQ(checked.error().message,
                "the arguments of command probe must be one object of named values");
    }
  }
}

}  // namespace
}  // namespace korvane
