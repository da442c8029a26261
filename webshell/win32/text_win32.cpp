/*
 * Converts text between the layer's UTF-8 and the UTF-16 that Windows takes, compares names
 * case-blind as Windows does, turns Win32 error codes into readable reasons, and marks web
 * addresses as task-dialog links. Every function here is stateless. error_text leans on to_utf8
 * for the system's own message, and the shared kReasons table is checked before any system text is
 * asked for.
 */
#include "text_win32.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <utility>

#include <fmt/format.h>

namespace webshell::win32 {

namespace {

// Win32 codes and the C library's words for the errno value they correspond to.
constexpr std::array<std::pair<DWORD, std::string_view>, 20> kReasons{{
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "No such file or directory"},
    {ERROR_INVALID_DRIVE, "No such file or directory"},
    {ERROR_BAD_NETPATH, "No such file or directory"},
    {ERROR_BAD_PATHNAME, "No such file or directory"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_SHARING_VIOLATION, "Permission denied"},
    {ERROR_LOCK_VIOLATION, "Permission denied"},
    {ERROR_FILE_EXISTS, "File exists"},
    {ERROR_ALREADY_EXISTS, "File exists"},
    {ERROR_DISK_FULL, "No space left on device"},
    {ERROR_HANDLE_DISK_FULL, "No space left on device"},
    {ERROR_DIRECTORY, "Not a directory"},
    {ERROR_DIR_NOT_EMPTY, "Directory not empty"},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long"},
    {ERROR_WRITE_PROTECT, "Read-only file system"},
    {ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory"},
    {ERROR_OUTOFMEMORY, "Cannot allocate memory"},
    {ERROR_BAD_EXE_FORMAT, "Exec format error"},
    {ERROR_INVALID_NAME, "Invalid argument"},
}};

}  // namespace

// Two calls to the system: the first, with no buffer, returns the number of UTF-16 units needed;
// the second fills a string of exactly that size.
std::wstring to_wide(std::string_view text) {
  // A zero-length input makes MultiByteToWideChar fail instead of returning zero, so empty text
  // returns here.
  if (text.empty()) {
    return {};
  }
  // The length is passed explicitly, so no terminating null is counted and the string holds no
  // trailing L'\0'.
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Mirrors to_wide in the other direction: size the result, then fill it.
std::string to_utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                      nullptr, nullptr);
  return narrow;
}

// CompareStringOrdinal returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (1, 2, 3), so
// subtracting CSTR_EQUAL maps these to -1, 0 and 1.
int compare_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

std::string error_text(unsigned long code) {
  // A code in the table wins over the system's text. For example, ERROR_SHARING_VIOLATION reads
  // "Permission denied".
  for (const auto& [known, reason] : kReasons) {
    if (known == code) {
      return std::string(reason);
    }
  }
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address
  // through the pointer-to-pointer, hence the cast. The buffer is released with LocalFree.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  if (length == 0 || buffer == nullptr) {
    // With no system text for the code, the number alone is reported, e.g. "Windows error 1234".
    return fmt::format("Windows error {}", code);
  }
  std::wstring text(buffer, length);
  LocalFree(buffer);
  // The system's sentences end in ".\r\n"; ours are joined into a longer one.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  return to_utf8(text);
}

std::wstring with_links(std::wstring_view text) {
  std::wstring out;
  std::size_t at = 0;
  for (;;) {
    // npos is the largest size_t, so min picks whichever scheme occurs first, and stays npos only
    // when neither does.
    std::size_t start = std::min(text.find(L"https://", at), text.find(L"http://", at));
    if (start == std::wstring_view::npos) {
      break;
    }
    std::size_t end = start;
    while (end < text.size() && !iswspace(text[end]) && text[end] != L'"' && text[end] != L'<') {
      ++end;
    }
    while (end > start &&
           std::wstring_view(L".,;:)]").find(text[end - 1]) != std::wstring_view::npos) {
      --end;
    }
    std::wstring_view address = text.substr(start, end - start);
    // The text between the previous link and this one is copied unchanged.
    out.append(text.substr(at, start - at));
    out.append(L"<a href=\"").append(address).append(L"\">").append(address).append(L"</a>");
    at = end;
  }
  // The rest after the last link, or the whole text when it has none.
  out.append(text.substr(at));
  return out;
}

}  // namespace webshell::win32
