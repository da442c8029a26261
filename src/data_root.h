#pragma once

#include <filesystem>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

inline constexpr std::string_view kTestRootVariable = "KORVANE_NATIVE_TEST_ROOT";

// Whether the process runs under a test root; an empty value counts as present.
bool test_root_present();

// Works out the base of the database, the service's runtime files, the receipts and the
// start-up diagnostic: the validated, created, canonical test root in a test run, else the
// per-user data directory joined with the bundle identifier (not created here). A test root
// that the rule rejects creates nothing. Set-up calls it once and settles the answer in the app.
webshell::Result<std::filesystem::path> choose_data_root(webshell::App& app);

}  // namespace korvane
