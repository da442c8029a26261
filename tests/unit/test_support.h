#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "webshell/app.h"
#include "webshell/fake_backend.h"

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

inline constexpr std::uint16_t kFakeServicePort = 4321;

// An application on the fake backend, with the shell's managed state registered.
struct FakeApp {
  FakeApp();
  webshell::FakeBackend* backend;
  std::unique_ptr<webshell::App> app;
};

// Lays out the shipped resources of a bundle; the Python runtime runs the unit-test service.
void make_bundle(const std::filesystem::path& root);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace korvane::testing
