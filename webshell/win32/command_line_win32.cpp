#include "command_line_win32.h"

#include <algorithm>

#include <fmt/format.h>

#include "text_win32.h"

namespace webshell::win32 {

namespace {

constexpr std::string_view kNulInCommandLine = "the command line of {} holds a NUL character";
constexpr std::string_view kQuoteInProgram = "the program path {} holds a quote";
constexpr std::string_view kBadVariable = "the environment variable name \"{}\" is not valid";
constexpr std::string_view kNulInVariable = "the environment variable {} holds a NUL character";

}  // namespace

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote must be escaped, and the quote itself.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Backslashes before the closing quote would otherwise escape it.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

Result<std::wstring> command_line(std::wstring_view program,
                                  const std::vector<std::wstring>& arguments) {
  auto has_nul = [](std::wstring_view text) { return text.find(L'\0') != std::wstring_view::npos; };
  if (has_nul(program) || std::ranges::any_of(arguments, has_nul)) {
    return fail(fmt::format(fmt::runtime(kNulInCommandLine), to_utf8(program)));
  }
  if (program.find(L'"') != std::wstring_view::npos) {
    return fail(fmt::format(fmt::runtime(kQuoteInProgram), to_utf8(program)));
  }
  std::wstring line = L"\"";
  line.append(program);
  line.push_back(L'"');
  for (const auto& argument : arguments) {
    line.push_back(L' ');
    line += quote_argument(argument);
  }
  return line;
}

Result<std::wstring> environment_block(const Environment& environment) {
  struct Entry {
    std::wstring name;
    std::wstring value;
  };
  std::vector<Entry> entries;
  for (const auto& [name, value] : environment) {
    // "=C:" style names (a drive's current directory) start with '='; none may hold one later.
    if (name.empty() || name.find('=', 1) != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return fail(fmt::format(fmt::runtime(kBadVariable), name));
    }
    if (value.find('\0') != std::string::npos) {
      return fail(fmt::format(fmt::runtime(kNulInVariable), name));
    }
    entries.push_back({to_wide(name), to_wide(value)});
  }
  // Stable, so that of the names that differ only in case the last given stays last.
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    return compare_ignoring_case(a.name, b.name) < 0;
  });
  std::wstring block;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() &&
        compare_ignoring_case(entries[i].name, entries[i + 1].name) == 0) {
      continue;
    }
    block += entries[i].name;
    block.push_back(L'=');
    block += entries[i].value;
    block.push_back(L'\0');
  }
  // An empty block still needs its two closing NULs.
  if (block.empty()) {
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace webshell::win32
