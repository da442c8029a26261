// What the shell asks of the system beyond processes and files, in Windows terms: variables
// read as UTF-16, the ';' search-path separator, the shell's "open" verb, the system's random
// source and the wide command line.

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>

#include <fmt/format.h>

#include "opener_win32.h"
#include "text_win32.h"
#include "webshell/command_line.h"
#include "webshell/process.h"
#include "webshell/random.h"

namespace webshell {

using win32::to_utf8;
using win32::to_wide;

bool same_variable_name(std::string_view a, std::string_view b) {
  return win32::compare_ignoring_case(to_wide(a), to_wide(b)) == 0;
}

std::optional<std::string> environment_variable(std::string_view name) {
  std::wstring wide_name = to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Zero is both "unset" and "set to the empty string"; the last error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return to_utf8(value);
    }
    // Too small: length is the size needed, with the terminating NUL.
    value.resize(length);
  }
}

bool take_termination_request() {
  return false;
}

char path_list_separator() {
  return ';';
}

Result<> open_externally(const std::string& uri) {
  if (win32::open_later(uri)) {
    return {};
  }
  // The "open" verb hands a document to its registered application and an address to the
  // default browser, as Explorer would; nothing is started through a command interpreter.
  std::wstring target = to_wide(uri);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    return fail(fmt::format("could not open {}: {}", uri,
                            win32::error_text(static_cast<unsigned long>(GetLastError()))));
  }
  return {};
}

Result<> fill_random(std::span<std::uint8_t> bytes) {
  // BCryptGenRandom takes a ULONG count; a nonce is far below that, but stay correct above.
  while (!bytes.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    NTSTATUS status =
        BCryptGenRandom(nullptr, bytes.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return fail(fmt::format("status 0x{:x}", static_cast<unsigned long>(status)));
    }
    bytes = bytes.subspan(chunk);
  }
  return {};
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // argv holds the arguments in the ANSI code page, which cannot hold every name; the wide
  // command line, split as the C runtime splits it, can.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i) {
      arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    return arguments;
  }
  for (int i = 1; i < count; ++i) {
    arguments.push_back(to_utf8(wide[i]));
  }
  LocalFree(wide);
  return arguments;
}

}  // namespace webshell
