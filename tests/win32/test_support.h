#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

// The Windows tests' share of the helpers the Linux tests have in tests/unit/test_support.h:
// the same names, so that tests written once build for both.
namespace korvane::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvane-win32-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// A path from UTF-8 text, however the build's narrow encoding is set.
std::filesystem::path utf8_path(std::string_view text);

// The helper program that records how it was started (record_child.exe, beside the tests).
std::filesystem::path record_child();

// Waits, at most `limit`, for the helper's record to appear, and reads it (null if it did not).
nlohmann::json wait_for_record(const std::filesystem::path& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace korvane::testing
