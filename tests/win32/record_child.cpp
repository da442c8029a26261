// A child for the process tests: it writes down how it was started (its arguments as the system
// and the C runtime split them, its directory and its environment in the system's order), then
// exits with the code it is asked for, or stays until it is killed. As "spawn", it plays a
// shell that starts a second copy of itself through the layer and then stays.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "text_win32.h"
#include "webshell/atomic_file.h"
#include "webshell/command_line.h"
#include "webshell/paths.h"
#include "webshell/process.h"

namespace {

using webshell::win32::to_utf8;

std::wstring variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? value : L"";
}

nlohmann::json record(int argc, wchar_t** argv) {
  nlohmann::json out;
  out["pid"] = GetCurrentProcessId();
  out["command_line"] = to_utf8(GetCommandLineW());
  int count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
  out["argv"] = nlohmann::json::array();
  for (int i = 1; i < count; ++i) {
    out["argv"].push_back(to_utf8(split[i]));
  }
  LocalFree(split);
  out["crt_argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) {
    out["crt_argv"].push_back(to_utf8(argv[i]));
  }
  // As the shell reads its own: UTF-8 from the wide command line, whatever argv holds.
  out["layer_argv"] = webshell::program_arguments(0, nullptr);
  std::wstring directory(GetCurrentDirectoryW(0, nullptr), L'\0');
  directory.resize(GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));
  out["cwd"] = to_utf8(directory);
  out["environment"] = nlohmann::json::array();
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    out["environment"].push_back(to_utf8(entry));
  }
  FreeEnvironmentStringsW(block);
  // A handle value the parent made inheritable but did not mean to pass on: an event it set,
  // which reads as signalled here only if the handle came along.
  std::wstring stray = variable(L"KORVANE_RECORD_STRAY_HANDLE");
  if (!stray.empty()) {
    auto handle = reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(std::wcstoull(stray.c_str(), nullptr, 0)));
    out["stray_handle_inherited"] = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
  }
  out["standard_handles"] = nlohmann::json::array();
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    out["standard_handles"].push_back(handle != nullptr && handle != INVALID_HANDLE_VALUE &&
                                      GetFileType(handle) != FILE_TYPE_UNKNOWN);
  }
  auto self = webshell::paths::executable();
  out["executable"] = self ? to_utf8(self->wstring()) : "";
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = variable(L"KORVANE_RECORD_MODE");
  std::optional<webshell::ChildProcess> grandchild;
  if (mode == L"spawn") {
    webshell::Environment env = webshell::current_environment();
    webshell::set_variable(env, "KORVANE_RECORD_MODE", "linger");
    webshell::set_variable(env, "KORVANE_RECORD", to_utf8(variable(L"KORVANE_RECORD_GRANDCHILD")));
    auto started = webshell::spawn({.program = *webshell::paths::executable(),
                                    .working_directory = *webshell::paths::resource_directory(),
                                    .environment = env});
    if (!started) {
      return 2;
    }
    grandchild = std::move(*started);
  }
  std::filesystem::path out(variable(L"KORVANE_RECORD"));
  if (!webshell::replace_file(out, record(argc, argv).dump())) {
    return 2;
  }
  if (mode == L"linger" || mode == L"spawn") {
    Sleep(INFINITE);
  }
  return static_cast<int>(std::wcstoul(variable(L"KORVANE_RECORD_EXIT").c_str(), nullptr, 0));
}
