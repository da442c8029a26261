#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_state.h"

namespace korvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    saved_ = old;
  }
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

FakeApp::FakeApp() {
  auto fake = std::make_unique<webshell::FakeBackend>();
  backend = fake.get();
  backend->temp_dir = fs::temp_directory_path();
  app = webshell::AppBuilder().build({.identity = {"Korvane", "0.1.0", "com.korvane.shell"}},
                                     std::move(fake));
  // As after a successful start-up, whose service serves on some port.
  app->manage<ServerChild>().port = kFakeServicePort;
  app->manage<ZoomLevel>(1.0);
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void make_bundle(const fs::path& root) {
  fs::create_directories(root / "vendor/python-runtime");
  fs::create_directories(root / "pipeline");
  fs::copy_file(fs::path(KORVANE_TEST_SCRIPTS) / "service.py", root / "pipeline/serve.py");
  write_file(root / "vendor/python-runtime/python.exe",
             "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
  fs::permissions(root / "vendor/python-runtime/python.exe", fs::perms::owner_exec,
                  fs::perm_options::add);
  write_file(root / "vendor/ffmpeg-bin/ffmpeg.exe", "");
  write_file(root / "vendor/ffmpeg-bin/ffprobe.exe", "");
  write_file(root / "docs/terminology.md", "# Terms\n");
}

}  // namespace korvane::testing
