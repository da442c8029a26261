/*
 * Unit tests for the shell's permission model. They check that the shell's own set resolves to the
 * expected windows, origins and commands, and that resolving any set lets denials beat grants and
 * rejects unknown or looping references and malformed remote patterns. They also check that
 * check_permission admits a call only when its window label, its origin, every enclosing frame's
 * origin and its command are all granted. Most tests read one resolved set through shell_set, and
 * the parameterised suite and the exhaustive cross product compare both the outcome and the exact
 * refusal message against the same rule.
 */
#include "webshell/permissions.h"

#include <cctype>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "permission_set.h"
#include "webshell/plugin.h"

namespace korvane {
namespace {

using webshell::Invocation;

// Resolves the shell's set once, on first use, in a function-local static that every test then
// shares; value() is taken unchecked, so this relies on resolution succeeding, which the first
// test asserts on its own.
const webshell::ResolvedPermissions& shell_set() {
  static const auto resolved = resolve_shell_permissions();
  return resolved.value();
}

TEST(ShellPermissions, ResolveToTheThreeWindowsTheLoopbackOriginAndTheGrantedCommands) {
  auto resolved = resolve_shell_permissions();
  ASSERT_TRUE(resolved) << resolved.error().message;
  // The expected set is spelled with std::less<> so that it has the same type as windows and can
  // be compared with ==.
  EXPECT_EQ(resolved->windows, (std::set<std::string, std::less<>>{"console", "help", "settings"}));
  EXPECT_TRUE(resolved->local_pages);
  ASSERT_EQ(resolved->remote.size(), 1U);
  EXPECT_EQ(resolved->remote[0].scheme, "http");
  EXPECT_EQ(resolved->remote[0].host, "127.0.0.1");
  // An empty port stands for any port here: the check cases admit ports 1, 43117 and 65535, and no
  // port at all.
  EXPECT_FALSE(resolved->remote[0].port.has_value());

  for (const char* granted :
       {"open_utility_window", "close_utility_window", "app.name", "app.shell-version",
        "event.emit-to", "window.inner-size", "window.monitors", "window.toggle-maximize",
        "webview.size", "path.join", "path.resolve-directory", "dialog.message", "dialog.open",
        "dialog.save", "window-state.save", "window-state.restore", "window-state.file-name"}) {
    // Streaming the name makes a failure report which grant is missing.
    EXPECT_TRUE(resolved->commands.contains(granted)) << granted;
  }
  // Nothing that changes, closes or creates a window, and no confirmation dialog.
  for (const auto& command : resolved->commands) {
    // A prefix check rather than a list, so every window setter, such as window.set-size, is
    // caught, including any added later.
    EXPECT_FALSE(command.starts_with("window.set")) << command;
    EXPECT_NE(command, "dialog.confirm");
  }
}

TEST(ShellPermissions, TheShellDefinesItsFourPermissions) {
  // Keyed by name so the order of shell_permissions() does not matter; a duplicate name would
  // overwrite the earlier entry instead of adding a fifth.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> defined;
  for (const auto& permission : shell_permissions()) {
    defined[permission.name] = {permission.allow, permission.deny};
  }
  using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
  EXPECT_EQ(defined, (std::map<std::string, Lists>{
                         {"allow-open-utility-window", {{"open_utility_window"}, {}}},
                         {"allow-close-utility-window", {{"close_utility_window"}, {}}},
                         {"deny-open-utility-window", {{}, {"open_utility_window"}}},
                         {"deny-close-utility-window", {{}, {"close_utility_window"}}},
                     }));
}

TEST(PermissionResolution, DenialsWinAndBadReferencesFail) {
  webshell::PermissionSet set{.identifier = "test",
                              .windows = {"console"},
                              .remote = {"http://127.0.0.1:*"},
                              .grants = {"allow-open-utility-window", "deny-open-utility-window",
                                         "allow-close-utility-window"}};
  // The grants allow and deny open_utility_window at once, so only close_utility_window survives:
  // a denial removes a command however it was allowed.
  auto resolved = webshell::resolve_permissions(set, shell_permissions());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->commands, (std::set<std::string, std::less<>>{"close_utility_window"}));

  set.grants = {"allow-everything"};
  EXPECT_EQ(webshell::resolve_permissions(set, shell_permissions()).error().message,
            "permission set test grants the unknown permission allow-everything");

  // Two permissions that include each other; the message names a, the one reached first from the
  // grant.
  std::vector<webshell::Permission> looping = {{.name = "a", .include = {"b"}},
                                               {.name = "b", .include = {"a"}}};
  set.grants = {"a"};
  EXPECT_EQ(webshell::resolve_permissions(set, looping).error().message,
            "permission a includes itself");

  set.grants = {};
  // Each pattern is malformed in one way: no scheme, a path, user info, a port above 65535, an
  // empty host. Empty grants and an empty permission list leave only the remote parsing to fail.
  for (const char* pattern : {"127.0.0.1:*", "http://127.0.0.1:8000/path", "http://u@127.0.0.1:*",
                              "http://127.0.0.1:99999", "http://:*"}) {
    set.remote = {pattern};
    EXPECT_FALSE(webshell::resolve_permissions(set, {})) << pattern;
  }
}

// One call to check and whether it should be admitted.
struct CheckCase {
  const char* command;
  const char* label;
  const char* origin;
  bool admitted;
};

// Lets gtest print a failing case as a readable sentence instead of raw bytes.
void PrintTo(const CheckCase& c, std::ostream* out) {
  *out << c.command << " in " << c.label << " from " << c.origin;
}

class PermissionCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PermissionCheck, AdmitsOnlyGrantedCommandsOfTheSetsWindowsAndOrigins) {
  const CheckCase& c = GetParam();
  Invocation call{.command = c.command, .window_label = c.label, .origin = c.origin};
  auto checked = webshell::check_permission(shell_set(), call);
  EXPECT_EQ(checked.has_value(), c.admitted);
  if (!checked) {
    // A command that exists is refused; one that does not is named as missing, but only to a
    // caller that may call at all.
    bool caller = shell_set().windows.contains(c.label) &&
                  std::string_view(c.origin).starts_with("http://127.0.0.1:");
    EXPECT_EQ(checked.error().message,
              caller && !shell_set().known.contains(c.command)
                  ? fmt::format("the shell has no command {}", c.command)
                  : fmt::format("the command {} is not allowed for window {} at origin {}",
                                c.command, c.label, c.origin));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    PermissionCheck,
    ::testing::Values(
        // The three windows, any port and path, and the built-in pages.
        CheckCase{"open_utility_window", "console", "http://127.0.0.1:43117", true},
        CheckCase{"close_utility_window", "settings", "http://127.0.0.1:1", true},
        CheckCase{"open_utility_window", "help", "http://127.0.0.1:65535", true},
        CheckCase{"window.inner-size", "help", "http://127.0.0.1", true},
        CheckCase{"dialog.message", "console", "shell://localhost", true},
        CheckCase{"open_utility_window", "console", "HTTP://127.0.0.1:8000", true},
        // Any other window, even on the loopback page.
        CheckCase{"open_utility_window", "startup-error", "http://127.0.0.1:43117", false},
        CheckCase{"open_utility_window", "startup-error", "shell://localhost", false},
        CheckCase{"open_utility_window", "Console", "http://127.0.0.1:43117", false},
        CheckCase{"open_utility_window", "", "http://127.0.0.1:43117", false},
        // Commands outside the grant.
        CheckCase{"dialog.confirm", "console", "http://127.0.0.1:43117", false},
        CheckCase{"window.set-size", "console", "http://127.0.0.1:43117", false},
        CheckCase{"Open_utility_window", "console", "http://127.0.0.1:43117", false},
        CheckCase{"", "console", "http://127.0.0.1:43117", false},
        // Origins that only look like the loopback address, or are no origin at all.
        CheckCase{"open_utility_window", "console", "http://127.0.0.1.evil.test", false},
        CheckCase{"open_utility_window", "console", "http://127.0.0.1.evil.test:8000", false},
        CheckCase{"open_utility_window", "console", "http://127.0.0.1@evil.test", false},
        CheckCase{"open_utility_window", "console", "http://evil.test@127.0.0.1:8000", false},
        CheckCase{"open_utility_window", "console", "http://localhost:43117", false},
        CheckCase{"open_utility_window", "console", "https://127.0.0.1:43117", false},
        CheckCase{"open_utility_window", "console", "http://[::1]:43117", false},
        CheckCase{"open_utility_window", "console", "http://127.0.0.2:43117", false},
        CheckCase{"open_utility_window", "console", "http://127.0.0.1:43117/", false},
        CheckCase{"open_utility_window", "console", "http://127.0.0.1:43117/path", false},
        CheckCase{"open_utility_window", "console", "http://127.0.0.1:", false},
        CheckCase{"open_utility_window", "console", "http://127.0.0.1:notaport", false},
        CheckCase{"open_utility_window", "console", "data:", false},
        CheckCase{"open_utility_window", "console", "data:text/html,hi", false},
        CheckCase{"open_utility_window", "console", "about:blank", false},
        CheckCase{"open_utility_window", "console", "blob:http://127.0.0.1:43117/1-2-3", false},
        CheckCase{"open_utility_window", "console", "null", false},
        CheckCase{"open_utility_window", "console", "", false},
        CheckCase{"open_utility_window", "console", "shell://localhost.evil.test", false},
        CheckCase{"open_utility_window", "console", "shell://other", false},
        CheckCase{"open_utility_window", "console", "file://", false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
      // ctest -R can then pick a case by what it checks.
      auto word = [](std::string_view text) {
        if (text.empty()) {
          return std::string("nothing");
        }
        std::string out;
        for (char ch : text) {
          if (ch == '@') {
            out += "_at_";
          } else {
            out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
          }
        }
        return out;
      };
      const CheckCase& c = info.param;
      // For example, admits_open_utility_window_in_console_from_http___127_0_0_1_43117.
      return fmt::format("{}_{}_in_{}_from_{}", c.admitted ? "admits" : "refuses", word(c.command),
                         word(c.label), word(c.origin));
    });

TEST(PermissionCheck, ASubframeNeedsEveryFrameAroundItAdmittedToo) {
  Invocation call{.command = "open_utility_window",
                  .window_label = "console",
                  .origin = "http://127.0.0.1:5000",
                  .ancestor_origins = {"http://127.0.0.1:5000"}};
  // A frame whose only enclosing page is itself loopback is admitted.
  EXPECT_TRUE(webshell::check_permission(shell_set(), call));

  // A loopback frame inside a foreign page is refused, and says where it sits.
  call.ancestor_origins = {"http://127.0.0.1:5000", "http://localhost:5000"};
  EXPECT_EQ(webshell::check_permission(shell_set(), call).error().message,
            "the command open_utility_window is not allowed for window console at origin "
            "http://127.0.0.1:5000 inside a page at origin http://localhost:5000");

  call.origin = "http://localhost:5000";
  call.ancestor_origins = {"http://127.0.0.1:5000"};
  // An admitted enclosing page does not lift a refused origin on the calling frame itself.
  EXPECT_FALSE(webshell::check_permission(shell_set(), call));
}

// Every origin a frame can report, in every window, for every command and for a call from the
// top page or from a frame: one rule decides all of them, with no case where a command, a
// label or a frame's place changes how an origin is judged.
TEST(PermissionCheck, OriginsTimesWindowsTimesCommandsTimesFrames) {
  const std::vector<std::string> admitted_origins = {"http://127.0.0.1:43117", "http://127.0.0.1",
                                                     "HTTP://127.0.0.1:8000", "shell://localhost"};
  // These are other spellings of loopback (short, decimal, hex, IPv6, mapped), a trailing dot,
  // ports out of range, path, query and fragment markers, whitespace, opaque origins, and shell
  // origins with a port or user.
  const std::vector<std::string> refused_origins = {
      "http://localhost:43117",
      "http://LOCALHOST:43117",
      "https://127.0.0.1:43117",
      "http://127.0.0.1.evil.test",
      "http://127.0.0.1.evil.test:43117",
      "http://127.0.0.1@evil.test",
      "http://evil.test@127.0.0.1",
      "http://[::1]:43117",
      "http://[0:0:0:0:0:0:0:1]",
      "http://[::ffff:127.0.0.1]",
      "http://127.1:43117",
      "http://2130706433",
      "http://0x7f.0.0.1",
      "http://127.0.0.1.",
      "http://127.0.0.1:65536",
      "http://127.0.0.1:-1",
      "http://127.0.0.1:43117/",
      "http://127.0.0.1:43117?",
      "http://127.0.0.1:43117#",
      "http://127.0.0.1%2e",
      " http://127.0.0.1",
      "http://127.0.0.1 ",
      "http://127.0.0.1\n",
      std::string("http://127.0.0.1\0.evil.test", 27),
      "http:127.0.0.1",
      "http:/127.0.0.1",
      "http:///127.0.0.1",
      "data:",
      "data:text/html,<script>",
      "about:blank",
      "blob:http://127.0.0.1:43117/0b9c",
      "null",  // a sandboxed frame, or any opaque origin
      "",
      "shell://localhost:1",
      "shell://user@localhost",
      "file:///",
  };
  // Copied into a vector so the refused commands can be appended after the granted ones.
  std::vector<std::string> commands(shell_set().commands.begin(), shell_set().commands.end());
  const std::set<std::string> granted(commands.begin(), commands.end());
  // The trailing-space and upper-case variants show that command names must match exactly.
  for (const char* refused : {"dialog.confirm", "window.set-size", "window.close", "window.create",
                              "open_utility_window ", "OPEN_UTILITY_WINDOW"}) {
    // Guards the expectation below: if the shell ever granted one of these, the test would
    // otherwise fail for the wrong reason.
    ASSERT_FALSE(granted.contains(refused)) << refused;
    commands.emplace_back(refused);
  }
  const char* const labels[] = {"console", "settings", "help", "startup-error", "Console", ""};
  const std::set<std::string> windows{"console", "settings", "help"};
  // No frame around the caller, a loopback top page, a foreign top page, a sandboxed parent.
  const std::vector<std::vector<std::string>> frames = {
      {}, {"http://127.0.0.1:43117"}, {"http://localhost:43117"}, {"null", "http://127.0.0.1:1"}};

  for (bool admitted_origin : {true, false}) {
    for (const auto& origin : admitted_origin ? admitted_origins : refused_origins) {
      for (const auto& ancestors : frames) {
        // Only the first entry is looked at, which with these four frame lists equals "every
        // enclosing origin is admitted": the sandboxed list starts with "null".
        bool frames_admitted = ancestors.empty() || ancestors.front() == "http://127.0.0.1:43117";
        for (const char* label : labels) {
          for (const auto& command : commands) {
            Invocation call{.command = command,
                            .window_label = label,
                            .origin = origin,
                            .ancestor_origins = ancestors};
            // A call passes only when all four conditions hold, so no single factor can admit it
            // by itself.
            bool expected = admitted_origin && frames_admitted && windows.contains(label) &&
                            granted.contains(command);
            auto result = webshell::check_permission(shell_set(), call);
            ASSERT_EQ(result.has_value(), expected)
                << command << " / " << label << " / " << origin << " / " << ancestors.size();
            // A caller that may call is told when a command does not exist at all; every
            // other caller gets the same refusal whatever it asks for.
            bool caller_admitted = admitted_origin && frames_admitted && windows.contains(label);
            // The "no command" message is only expected for a caller that would otherwise pass, so
            // a refused caller cannot learn which commands exist.
            if (!expected && caller_admitted && !shell_set().known.contains(command)) {
              EXPECT_EQ(result.error().message,
                        fmt::format("the shell has no command {}", command));
            } else if (!expected && ancestors.empty()) {
              EXPECT_EQ(result.error().message,
                        fmt::format("the command {} is not allowed for window {} at origin {}",
                                    command, label, origin));
            }
          }
        }
      }
    }
  }
}

TEST(PermissionCheck, AnApplicationWithoutASetAdmitsNothing) {
  Invocation call{.command = "app.name", .window_label = "console", .origin = "shell://localhost"};
  // An empty resolved set has no windows and no commands, so even a call from the built-in pages
  // is refused.
  EXPECT_FALSE(webshell::check_permission(webshell::ResolvedPermissions{}, call));
}

}  // namespace
}  // namespace korvane
