/*
 * Checks locate_resource, which resolves a shipped resource's relative path under the backend's
 * resource directory. A found path must equal that directory joined with the resource's relative
 * path; a missing one is reported with its label, whether a file or a directory was expected, and
 * the full path in preferred form. When the resolver reports an error, the lookup falls back to
 * the Resources folder beside an executable in Contents/MacOS, and each way that fallback can fail
 * has its own message that also names the resolver's error.
 */
#include "resources.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::write_file;

TEST(LocateResource, FindsEveryShippedResourceInTheResourceDirectory) {
  TempDir dir;
  testing::make_bundle(dir.path());
  FakeApp fake;
  fake.backend->resource_dir = dir.path();
  // make_bundle lays out all five resources, so every one of them must resolve.
  for (const auto& resource : {kPythonRuntime, kPipeline, kFfmpeg, kFfprobe, kTerminology}) {
    auto found = locate_resource(*fake.app, resource);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, dir.path() / resource.relative);
  }
}

TEST(LocateResource, NamesWhatIsMissingAndWhere) {
  TempDir dir;
  // A directory where a file belongs and a file where a directory belongs both count as missing,
  // just as the absent ffprobe does; the message names the kind that was expected.
  write_file(dir.path() / "docs/terminology.md/keep", "a directory where a file belongs");
  write_file(dir.path() / "pipeline", "a file where a directory belongs");
  FakeApp fake;
  fake.backend->resource_dir = dir.path();
  struct Case {
    ShippedResource resource;
    std::string kind;
  };
  for (const auto& [resource, kind] :
       {Case{kFfprobe, "file"}, Case{kTerminology, "file"}, Case{kPipeline, "directory"}}) {
    auto found = locate_resource(*fake.app, resource);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message,
              "bundled " + std::string(resource.label) + " " + kind + " is missing at " +
                  (dir.path() / resource.relative).make_preferred().string());
  }
}

TEST(LocateResource, FallsBackToThePackageResourcesWhenTheResolverFails) {
  TempDir dir;
  fs::create_directories(dir.path() / "Contents/MacOS");
  write_file(dir.path() / "Contents/Resources/docs/terminology.md", "# Terms\n");
  FakeApp fake;
  fake.backend->resource_error = "resolver broke";
  // The fallback goes from the executable in Contents/MacOS up to its sibling Contents/Resources,
  // where terminology.md was written.
  fake.backend->executable_path = dir.path() / "Contents/MacOS/korvane_shell";

  auto found = locate_resource(*fake.app, kTerminology);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, dir.path() / "Contents/Resources/docs/terminology.md");

  // A resource absent from the fallback folder is reported at its fallback path like any missing
  // file, with no mention of the resolver.
  auto missing = locate_resource(*fake.app, kFfprobe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "bundled FFprobe executable file is missing at " +
                (dir.path() / "Contents/Resources/vendor/ffmpeg-bin/ffprobe.exe")
                    .make_preferred()
                    .string());
}

TEST(LocateResource, ExplainsWhyTheFallbackFailed) {
  TempDir dir;
  fs::create_directories(dir.path() / "Contents/MacOS");
  const std::string prefix =
      "could not locate bundled operator terminology at docs/terminology.md: the resource "
      "resolver reported resolver broke, and the running executable ";
  struct Case {
    std::optional<fs::path> executable;
    std::string message;
  };
  // The cases are no executable path at all, an executable outside any Contents/MacOS, a MacOS
  // folder whose parent is not Contents, and a proper layout whose Resources folder does not
  // exist, where the resolver's error comes last instead of first.
  const Case cases[] = {
      {std::nullopt, prefix + "could not be identified: no executable"},
      {fs::path("/korvane_shell"),
       prefix + "is not inside a macOS Contents/MacOS directory: /korvane_shell"},
      {dir.path() / "gone/MacOS/korvane_shell",
       prefix + "is not inside a macOS Contents/MacOS directory: " +
           (dir.path() / "gone/MacOS/korvane_shell").string()},
      {dir.path() / "Contents/MacOS/korvane_shell",
       "could not locate bundled operator terminology at docs/terminology.md: Korvane's resource "
       "directory is missing at " +
           (dir.path() / "Contents/Resources").make_preferred().string() +
           "; the resource resolver reported resolver broke"},
  };
  for (const auto& [executable, message] : cases) {
    FakeApp fake;
    fake.backend->resource_error = "resolver broke";
    fake.backend->executable_path = executable;
    auto found = locate_resource(*fake.app, kTerminology);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, message);
  }
}

}  // namespace
}  // namespace korvane
