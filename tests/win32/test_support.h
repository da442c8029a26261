#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "test_files.h"

// The Windows tests' own helpers; TempDir, read_file and write_file are shared with the Linux
// tests through test_files.h, so that tests written once build for both.
namespace korvane::testing {

// A path from UTF-8 text, however the build's narrow encoding is set.
std::filesystem::path utf8_path(std::string_view text);

// The helper program that records how it was started (record_child.exe, beside the tests).
std::filesystem::path record_child();

// Waits, at most `limit`, for the helper's record to appear, and reads it (null if it did not).
nlohmann::json wait_for_record(const std::filesystem::path& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace korvane::testing
