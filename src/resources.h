#pragma once

#include <filesystem>
#include <string_view>

#include "webshell/app.h"

namespace korvane {

enum class ResourceKind { kFile, kDirectory };

struct ShippedResource {
  std::string_view label;     // names the resource in messages
  std::string_view relative;  // inside the resource directory, forward slashes
  ResourceKind kind;
};

// The files that ship beside the shell, in the order they are looked up.
inline constexpr ShippedResource kPythonRuntime{
    "Python runtime executable", "vendor/python-runtime/python.exe", ResourceKind::kFile};
inline constexpr ShippedResource kPipeline{"pipeline", "pipeline", ResourceKind::kDirectory};
inline constexpr ShippedResource kFfmpeg{"FFmpeg executable", "vendor/ffmpeg-bin/ffmpeg.exe",
                                         ResourceKind::kFile};
inline constexpr ShippedResource kFfprobe{"FFprobe executable", "vendor/ffmpeg-bin/ffprobe.exe",
                                          ResourceKind::kFile};
inline constexpr ShippedResource kTerminology{"operator terminology", "docs/terminology.md",
                                              ResourceKind::kFile};

// Turns a location inside the application's resources into an existing absolute path, or into
// one sentence saying what is missing and where it was looked for.
webshell::Result<std::filesystem::path> locate_resource(webshell::App& app,
                                                        std::string_view label,
                                                        std::string_view relative,
                                                        ResourceKind kind);

inline webshell::Result<std::filesystem::path> locate_resource(webshell::App& app,
                                                               const ShippedResource& resource) {
  return locate_resource(app, resource.label, resource.relative, resource.kind);
}

}  // namespace korvane
