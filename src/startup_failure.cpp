#include "startup_failure.h"

#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "console_service.h"
#include "console_window.h"
#include "data_root.h"
#include "report.h"
#include "shell_config.h"
#include "single_instance.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStderrLine = "{} startup failed: {}\n";
constexpr std::string_view kDiagnostic = "{} startup failed\n\n{}\n";
constexpr std::string_view kDiagnosticName = "startup-error.txt";
constexpr std::string_view kWindowTitle = "{} — startup problem";
constexpr std::string_view kPage = "/startup-error.html";
constexpr std::string_view kDialog = "{} cannot start: {}.";
constexpr std::string_view kDialogWithDiagnostic =
    "{} cannot start: {}.\n\nThe same was written to {} for your support request.";

// Best effort: the window tells the user what to do even when the file cannot be written.
// The file's path once it is written.
std::optional<fs::path> write_diagnostic(webshell::App& app, const webshell::Error& error) {
  auto root = app.data_root();
  if (!root) {
    return std::nullopt;
  }
  std::error_code ignored;
  fs::create_directories(*root, ignored);
  fs::path path = (*root / std::string(kDiagnosticName)).make_preferred();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << fmt::format(fmt::runtime(kDiagnostic), config::kProductName, error.message);
  file.close();
  if (!file) {
    return std::nullopt;
  }
  return path;
}

}  // namespace

void report_missing_web_engine(webshell::App& app, webshell::Error error) {
  report(kStderrLine, error.message);
  auto diagnostic = write_diagnostic(app, error);
  if (test_root_present()) {
    app.exit(1);
    return;
  }
  app.backend().hold();
  auto shown = app.backend().show_message_dialog(
      "",
      {
          .title = fmt::format(fmt::runtime(kWindowTitle), config::kProductName),
          .message = diagnostic
                         ? fmt::format(fmt::runtime(kDialogWithDiagnostic), config::kProductName,
                                       error.message, diagnostic->string())
                         : fmt::format(fmt::runtime(kDialog), config::kProductName, error.message),
          .kind = webshell::MessageDialog::Kind::kError,
          .closed =
              [&app] {
                app.backend().release();
                app.exit(1);
              },
      });
  if (!shown) {
    app.backend().release();
    app.exit(1);
  }
}

webshell::Result<> report_startup_failure(webshell::App& app,
                                          webshell::Error error,
                                          ProblemPlace place) {
  stop_console_service(app);
  report(kStderrLine, error.message);
  write_diagnostic(app, error);

  if (place == ProblemPlace::kConsoleWindow) {
    if (auto console = app.window(kConsoleLabel)) {
      // The fragment shows the page's Restart button, so the operator can try again.
      return console->navigate(webshell::WindowUrl::built_in(std::string(kPage) + "#restart"));
    }
  }

  // The page is the shell's own and never shows the error: it may hold paths and system text
  // that the file and the standard-error line already carry.
  auto window = app.create_window({
      .label = std::string(kStartupErrorLabel),
      .url = webshell::WindowUrl::built_in(std::string(kPage)),
      .title = fmt::format(fmt::runtime(kWindowTitle), config::kProductName),
      .inner_size = {760, 560},
      .min_inner_size = webshell::LogicalSize{680, 500},
  });
  if (!window) {
    return std::unexpected(window.error());
  }
  window_opened(app);
  return {};
}

}  // namespace korvane
