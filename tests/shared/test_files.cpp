#include "test_files.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "webshell/paths.h"

namespace korvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  auto temp = webshell::paths::temp_directory();
  if (!temp) {
    std::abort();
  }
  std::random_device random;
  // create_directory fails on a name that exists, so the directory is ours alone.
  do {
    path_ = *temp / (prefix + std::to_string(random()));
  } while (!fs::create_directory(path_));
  path_ = fs::canonical(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken the write permission away to provoke a failure.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace korvane::testing
