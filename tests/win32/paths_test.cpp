// Where the shell finds itself, its resources, the user's data and the temporary directory on
// Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "text_win32.h"
#include "webshell/paths.h"
#include "webshell/process.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using webshell::win32::to_utf8;

// Neither Wine nor the Windows loader starts a program whose path is longer than MAX_PATH, so
// the longest path this can try is just short of it.
TEST(Paths, TheExecutableAndItsResourcesOnADeepNonAsciiPath) {
  testing::TempDir dir;
  fs::path deep = dir.path();
  while (deep.wstring().size() < 200) {
    deep /= testing::utf8_path("ördner-") += std::wstring(12, L'\x4e16');
  }
  ASSERT_TRUE(fs::create_directories(deep));
  fs::path copy = deep / "record_child.exe";
  ASSERT_TRUE(fs::copy_file(testing::record_child(), copy));

  fs::path record = dir.path() / "record.json";
  webshell::Environment env = webshell::current_environment();
  webshell::set_variable(env, "KORVANE_RECORD", to_utf8(record.wstring()));
  auto child = webshell::spawn({.program = copy, .environment = env});
  ASSERT_TRUE(child) << child.error().message;
  auto recorded = testing::wait_for_record(record);
  ASSERT_FALSE(recorded.is_null());
  EXPECT_EQ(recorded.at("executable").get<std::string>(), to_utf8(copy.wstring()));

  auto self = webshell::paths::executable();
  ASSERT_TRUE(self) << self.error().message;
  auto resources = webshell::paths::resource_directory();
  ASSERT_TRUE(resources) << resources.error().message;
  EXPECT_EQ(*resources, self->parent_path());
}

TEST(Paths, UserDataIsTheRoamingApplicationDataFolder) {
  auto data = webshell::paths::user_data_directory();
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_TRUE(data->is_absolute());
  EXPECT_TRUE(fs::is_directory(*data));
  EXPECT_EQ(data->filename(), "Roaming");
  EXPECT_EQ(data->parent_path().filename(), "AppData");
}

TEST(Paths, TheTemporaryDirectoryFollowsTmpWithoutATrailingSeparator) {
  testing::TempDir dir;
  fs::path chosen = dir.path() / testing::utf8_path("tëmp");
  fs::create_directory(chosen);
  std::wstring saved(32768, L'\0');
  saved.resize(GetEnvironmentVariableW(L"TMP", saved.data(), static_cast<DWORD>(saved.size())));
  SetEnvironmentVariableW(L"TMP", (chosen.wstring() + L"\\").c_str());
  auto temp = webshell::paths::temp_directory();
  SetEnvironmentVariableW(L"TMP", saved.empty() ? nullptr : saved.c_str());
  ASSERT_TRUE(temp) << temp.error().message;
  EXPECT_EQ(temp->wstring(), chosen.wstring());
}

}  // namespace
}  // namespace korvane
