#pragma once

#include <filesystem>
#include <string>

// Files for tests, the same on every platform the tests are built for.
namespace korvane::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvane-unit-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// Creates the missing directories above the file first.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace korvane::testing
