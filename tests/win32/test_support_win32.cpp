/*
 * Windows halves of the shared test helpers: UTF-8 text becomes a path through the wide API, the
 * recording helper is found in the resource directory, and a record is polled for until a
 * deadline.
 */
#include "test_support.h"

#include <windows.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "webshell/paths.h"

namespace korvane::testing {

namespace fs = std::filesystem;

fs::path utf8_path(std::string_view text) {
  // The first call only measures the wide length and the second fills the buffer; empty text gives
  // an empty path.
  std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(
                        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0)),
                    L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      static_cast<int>(wide.size()));
  return fs::path(wide);
}

fs::path record_child() {
  auto directory = webshell::paths::resource_directory();
  // EXPECT, because gtest's ASSERT needs a function that returns void.
  EXPECT_TRUE(directory) << directory.error().message;
  return *directory / "record_child.exe";
}

nlohmann::json wait_for_record(const fs::path& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The helper puts its record in place with one rename: if it is there, it is whole.
    if (fs::exists(path)) {
      return nlohmann::json::parse(read_file(path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Null tells the caller the record never appeared before the deadline; callers check it with
  // is_null().
  return nullptr;
}

}  // namespace korvane::testing
