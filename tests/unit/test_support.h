#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "test_files.h"
#include "webshell/app.h"
#include "webshell/fake_backend.h"

namespace korvane::testing {

// Sets (or unsets, with nullopt) one environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

inline constexpr std::uint16_t kFakeServicePort = 4100;

// An application on the fake backend, with the shell's managed state registered.
struct FakeApp {
  FakeApp();
  webshell::FakeBackend* backend;
  std::unique_ptr<webshell::App> app;
};

// Lays out the shipped resources of a bundle; the Python runtime runs the unit-test service.
void make_bundle(const std::filesystem::path& root);

// A bundle and a test root in a fresh temporary directory, with the data root settled on the
// test root as the shell's set-up does.
struct BundledApp {
  BundledApp();
  TempDir temp{"korvane-unit-temp-"};
  std::filesystem::path root;
  EnvGuard env;
  FakeApp fake;
};

}  // namespace korvane::testing
