// What the shell asks of the system beyond processes and files, in Windows terms: variables
// read as UTF-16, the ';' search-path separator, the shell's "open" verb (with Notepad or the
// "Open with" choice where no program is registered), the system's random source and the wide
// command line.

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>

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

namespace {
std::atomic<bool> termination_requested{false};
}  // namespace

namespace win32 {
void note_termination_request() {
  termination_requested.store(true);
}
}  // namespace win32

bool take_termination_request() {
  return false;
}

bool termination_signalled() {
  return termination_requested.load();
}

char path_list_separator() {
  return ';';
}

namespace {

// What ShellExecuteExW said of a failure.
struct ShellFailure {
  DWORD error = ERROR_SUCCESS;
  bool unregistered = false;  // no program is registered for the type
};

// ShellExecuteExW without the system's own error box, so that the caller has the reason and the
// fallback below can run where no program is registered. The reason is read at once: the last
// error as the call left it, or, where a shell extension left none, the SE_ERR_ code it put in
// hInstApp, which also tells a type without a program from other failures (Wine leaves
// "Exec format error" as the last error for it).
ShellFailure shell_execute(const wchar_t* verb, const std::wstring& file) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = verb;
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) {
    return {};
  }
  ShellFailure failure{GetLastError()};
  auto code = static_cast<int>(reinterpret_cast<INT_PTR>(info.hInstApp));
  failure.unregistered = failure.error == ERROR_NO_ASSOCIATION || code == SE_ERR_NOASSOC ||
                         code == SE_ERR_ASSOCINCOMPLETE;
  if (failure.unregistered) {
    failure.error = ERROR_NO_ASSOCIATION;
  } else if (failure.error == ERROR_SUCCESS) {
    switch (code) {
      case SE_ERR_FNF:
        failure.error = ERROR_FILE_NOT_FOUND;
        break;
      case SE_ERR_PNF:
        failure.error = ERROR_PATH_NOT_FOUND;
        break;
      case SE_ERR_ACCESSDENIED:
        failure.error = ERROR_ACCESS_DENIED;
        break;
      default:
        failure.error = ERROR_GEN_FAILURE;
        break;
    }
  }
  return failure;
}

// Notepad from the system's own folder, never one found first on a search path.
Result<> show_as_text(const std::string& path) {
  std::wstring folder(MAX_PATH, L'\0');
  UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (length == 0 || length >= folder.size()) {
    return fail(win32::error_text(GetLastError()));
  }
  folder.resize(length);
  return spawn_detached(to_utf8(folder + L"\\notepad.exe"), {path});
}

}  // namespace

Result<> open_externally(const std::string& uri, Unregistered unregistered) {
  if (win32::open_later(uri, unregistered)) {
    return {};
  }
  // The "open" verb hands a document to its registered application and an address to the
  // default browser, as Explorer would; nothing is started through a command interpreter.
  std::wstring target = to_wide(uri);
  ShellFailure failure = shell_execute(L"open", target);
  // A file whose type has no program: shown as text, or the system asks which program.
  if (failure.unregistered && GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (unregistered == Unregistered::kShowAsText) {
      if (auto shown = show_as_text(uri); !shown) {
        return fail(fmt::format("could not open {} as text: {}", uri, shown.error().message));
      }
      return {};
    }
    failure = shell_execute(L"openas", target);
  }
  if (failure.error != ERROR_SUCCESS) {
    return fail(fmt::format("could not open {}: {}", uri, win32::error_text(failure.error)));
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
