#pragma once

// The WebView2 engine behind web_view_win32.h. Its one environment comes from create: the
// shell's is create_webview2_environment (the installed runtime); a test's is the SDK double.

#include <filesystem>
#include <functional>
#include <memory>

#include "web_view_win32.h"
#include "webview2_environment.h"

namespace webshell::win32 {

using EnvironmentFactory =
    std::function<void(const std::filesystem::path& user_data, EnvironmentReady ready)>;

std::unique_ptr<WebEngine> make_webview2_engine(const Context& context, EnvironmentFactory create);

}  // namespace webshell::win32
