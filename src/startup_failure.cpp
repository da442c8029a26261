#include "startup_failure.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "shell.h"
#include "shell_config.h"
#include "test_root.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStderrLine = "{} startup failed: {}\n";
constexpr std::string_view kDiagnostic = "{} startup failed\n\n{}\n";
constexpr std::string_view kDiagnosticName = "startup-error.txt";

}  // namespace

webshell::Result<> report_startup_failure(webshell::App& app, webshell::Error error) {
  stop_console_service(app);
  fmt::print(stderr, fmt::runtime(kStderrLine), config::kProductName, error.message);
  std::fflush(stderr);

  if (auto root = application_data_root(app)) {
    std::error_code ignored;
    fs::create_directories(*root, ignored);
    std::ofstream file(*root / std::string(kDiagnosticName), std::ios::binary | std::ios::trunc);
    file << fmt::format(fmt::runtime(kDiagnostic), config::kProductName, error.message);
  }
  return {};
}

}  // namespace korvane
