#pragma once

// The WebView2 environment: the runtime check made before anything starts, and the one
// environment every window's controller comes from, with its user-data folder and the
// built-in origin registered as a scheme of its own.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "webshell/error.h"
#include "webview2_com.h"

namespace webshell::win32 {

// What a machine without the runtime is told (the shell prefixes its start-up sentence).
inline constexpr std::string_view kMissingRuntime =
    "the Microsoft Edge WebView2 Runtime is not installed; install it from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ (the Evergreen Runtime) and start "
    "again";

// The oldest runtime the shell works with: the first to register custom schemes
// (ICoreWebView2EnvironmentOptions4, SDK 1.0.1587.40), which the built-in pages need; every
// other interface the shell requires is older.
inline constexpr std::string_view kMinimumRuntime = "110.0.1587.40";

// The installed runtime's version, or kMissingRuntime (or why the loader could not be loaded).
Result<std::string> webview2_runtime_version();

// Whether the installed runtime can run the shell: present, and not older than
// kMinimumRuntime (compared by the loader's CompareBrowserVersions).
Result<> webview2_runtime_usable();

// The operator's words for a failed environment or controller creation, with its code.
std::string describe_engine_failure(HRESULT result);

// The options every environment is made with: the built-in scheme registered as secure, with
// an authority, and fetchable from no other origin.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options();

using EnvironmentReady = std::function<void(Result<ComPtr<ICoreWebView2Environment>>)>;

// Starts the environment with its data in user_data (made if missing); ready runs once, on the
// calling thread's message loop. Its failure names the cause and the folder.
void create_webview2_environment(const std::filesystem::path& user_data, EnvironmentReady ready);

}  // namespace webshell::win32
