#pragma once

#include <optional>
#include <string_view>

#include "webshell/process.h"

// Cases the platform layer answers alike on Linux and on Windows: the tests of both platforms
// walk these same tables, so the error sentences a person reads cannot drift apart.
namespace korvane::testing {

struct ExitStatusCase {
  std::string_view name;
  int exit_code;
  std::string_view text;
};

// Windows reports a crash as an NTSTATUS code with the top bit set, which reads best in hex.
inline constexpr ExitStatusCase kExitStatusCases[] = {
    {"success", 0, "exit code: 0"},
    {"failure", 3, "exit code: 3"},
    {"access violation", static_cast<int>(0xC0000005u), "exit code: 0xc0000005"},
};

struct SetVariableCase {
  std::string_view name;
  webshell::Environment before;
  std::pair<std::string_view, std::string_view> set;
  webshell::Environment after;
};

inline const SetVariableCase kSetVariableCases[] = {
    {"a new variable goes last", {{"A", "1"}}, {"B", "2"}, {{"A", "1"}, {"B", "2"}}},
    {"a set variable moves to the end",
     {{"A", "1"}, {"B", "2"}},
     {"A", "3"},
     {{"B", "2"}, {"A", "3"}}},
    {"an empty value is kept", {}, {"A", ""}, {{"A", ""}}},
};

struct MakeDirectoriesCase {
  std::string_view name;
  std::string_view file;    // laid down first, relative to a fresh directory; empty for none
  std::string_view target;  // relative to the same directory
  std::string_view reason;  // the system's reason in the error; empty when it succeeds
};

inline constexpr MakeDirectoriesCase kMakeDirectoriesCases[] = {
    {"with every missing parent", "", "a/b/c", ""},
    {"an existing directory", "", "", ""},
    {"below a file", "f", "f/sub", "Not a directory"},
};

struct ReplaceFileCase {
  std::string_view name;
  std::optional<std::string_view> old_content;  // of the file before, if there is one
  std::string_view target;                      // relative to a fresh directory
  std::string_view reason;                      // the system's reason; empty when it succeeds
};

inline constexpr ReplaceFileCase kReplaceFileCases[] = {
    {"over a longer file", "old content that is longer", "state.json", ""},
    {"where there was none", std::nullopt, "state.json", ""},
    {"in a missing directory", std::nullopt, "no-such-dir/state.json", "No such file or directory"},
};

struct FileProbeCase {
  std::string_view name;
  std::optional<std::string_view> content;  // of the file; none: there is no file
  bool directory = false;                   // a directory stands where the file belongs
  bool holds = false;
};

// Probed for the bytes "1-2", as the readiness wait probes the ready file for its token.
inline constexpr std::string_view kProbedToken = "1-2";
inline constexpr FileProbeCase kFileProbeCases[] = {
    {"exactly the expected bytes", "1-2", false, true},
    {"one byte more", "1-2\n", false, false},
    {"a prefix of them", "1-", false, false},
    {"an empty file", "", false, false},
    {"no file", std::nullopt, false, false},
    {"a directory", std::nullopt, true, false},
};

struct VariableNameCase {
  std::string_view a;
  std::string_view b;
  bool same;
};

// How the system tells variables apart, and what splits a search path such as PATH.
#ifdef _WIN32
inline constexpr VariableNameCase kVariableNameCases[] = {
    {"PATH", "PATH", true},     {"PATH", "Path", true},           {"path", "PATH", true},
    {"PATH", "PATHEXT", false}, {"KORVANE_ä", "KORVANE_Ä", true},
};
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr VariableNameCase kVariableNameCases[] = {
    {"PATH", "PATH", true},
    {"PATH", "Path", false},
    {"PATH", "PATHEXT", false},
};
inline constexpr char kPathListSeparator = ':';
#endif

}  // namespace korvane::testing
