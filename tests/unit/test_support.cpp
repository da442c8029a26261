#include "test_support.h"

#include <cstdlib>

#include "app_state.h"
#include "data_root.h"
#include "web_policy.h"

namespace korvane::testing {

namespace fs = std::filesystem;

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
  install_web_policy(*app);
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

BundledApp::BundledApp()
    : root(temp.path() / "korvane-native-test-unit"),
      env("KORVANE_NATIVE_TEST_ROOT", root.string()) {
  make_bundle(temp.path() / "bundle");
  fake.backend->resource_dir = temp.path() / "bundle";
  fake.backend->temp_dir = temp.path();
  fake.app->settle_data_root(choose_data_root(*fake.app).value());
}

}  // namespace korvane::testing
