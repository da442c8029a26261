#pragma once

#include <string_view>

namespace webshell {

// The desktop's colour-scheme preference.
enum class Theme { kLight, kDark };

constexpr std::string_view theme_name(Theme theme) {
  return theme == Theme::kDark ? "dark" : "light";
}

// What a page may read about a window beyond its geometry: the switches it was created with
// and the state the window manager keeps.
struct WindowTraits {
  bool enabled = true;  // takes input
  bool always_on_top = false;
  bool closable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool resizable = true;
  bool operator==(const WindowTraits&) const = default;
};

// The directories a desktop application finds its way by. The application's own folders are
// these joined with its identifier, decided above the backend.
enum class BaseDirectory {
  kAudio,
  kCache,
  kConfig,
  kData,
  kLocalData,
  kDesktop,
  kDocument,
  kDownload,
  kExecutable,
  kFont,
  kHome,
  kPicture,
  kPublic,
  kRuntime,
  kTemplate,
  kVideo,
};

// The directory's name as pages write it.
constexpr std::string_view base_directory_name(BaseDirectory directory) {
  switch (directory) {
    case BaseDirectory::kAudio:
      return "audio";
    case BaseDirectory::kCache:
      return "cache";
    case BaseDirectory::kConfig:
      return "config";
    case BaseDirectory::kData:
      return "data";
    case BaseDirectory::kLocalData:
      return "local-data";
    case BaseDirectory::kDesktop:
      return "desktop";
    case BaseDirectory::kDocument:
      return "document";
    case BaseDirectory::kDownload:
      return "download";
    case BaseDirectory::kExecutable:
      return "executable";
    case BaseDirectory::kFont:
      return "font";
    case BaseDirectory::kHome:
      return "home";
    case BaseDirectory::kPicture:
      return "picture";
    case BaseDirectory::kPublic:
      return "public";
    case BaseDirectory::kRuntime:
      return "runtime";
    case BaseDirectory::kTemplate:
      return "template";
    case BaseDirectory::kVideo:
      return "video";
  }
  return "unknown";
}

}  // namespace webshell
