#include "webshell/paths.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "text_win32.h"

namespace webshell::paths {

namespace fs = std::filesystem;

namespace {

// The longest path Windows hands out, in UTF-16 units ("\\?\" paths included).
constexpr DWORD kLongestPath = 32768;

// Drops the trailing separator that Windows puts on directories ("C:\Temp\"), but not a root's.
fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) {
    return path.parent_path();
  }
  return path;
}

}  // namespace

Result<fs::path> executable() {
  // The path may be longer than MAX_PATH: grow until it fits instead of taking a truncated one.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return fail(fmt::format("could not identify the running executable: {}",
                              win32::error_text(GetLastError())));
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    if (buffer.size() >= kLongestPath) {
      return fail("could not identify the running executable: its path is too long");
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<fs::path> user_data_directory() {
  // The roaming folder, as the shell's settings follow the user between machines.
  wchar_t* folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result) || folder == nullptr) {
    CoTaskMemFree(folder);
    return fail(fmt::format("the per-user data directory is unknown: {}",
                            win32::error_text(static_cast<unsigned long>(result))));
  }
  fs::path path(folder);
  CoTaskMemFree(folder);
  return path;
}

Result<fs::path> temp_directory() {
  // GetTempPath2W (Windows 11 and later) gives processes running as SYSTEM a private folder;
  // older systems only have GetTempPathW.
  using TempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto get_temp_path = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto newer = kernel != nullptr ? reinterpret_cast<TempPathFunction>(reinterpret_cast<void*>(
                                         GetProcAddress(kernel, "GetTempPath2W")))
                                   : nullptr;
    return newer != nullptr ? newer : &GetTempPathW;
  }();
  std::wstring buffer(MAX_PATH + 1, L'\0');
  DWORD length = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length > buffer.size()) {
    buffer.resize(length);
    length = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  if (length == 0 || length > buffer.size()) {
    return fail(fmt::format("the system temporary directory is unavailable: {}",
                            win32::error_text(GetLastError())));
  }
  buffer.resize(length);
  return without_trailing_separator(fs::path(buffer));
}

}  // namespace webshell::paths
