/*
 * Tables of what the layer must decide for script dialogs, permission names, image size limits,
 * work-area fitting and download temporary names. Each row pairs a readable name with inputs and
 * the one expected answer. They are declared inline, so every test file that includes the header
 * shares one definition. The download table is const rather than constexpr because its rows build
 * std::string values at run time.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webshell/script_dialogs.h"
#include "webshell/web_policy.h"
#include "webshell/work_area.h"

// What the layer decides for both backends, as tables: the shared tests walk them against the
// layer's own functions, and each backend's tests walk them through its engine or toolkit, so
// the two platforms cannot answer differently again.
namespace korvane::testing {

// One fixed answer per dialog kind: only the prompt is left to a policy, and the other kinds are
// answered without asking anyone.
struct ScriptDialogCase {
  std::string_view name;
  webshell::ScriptDialogKind kind;
  webshell::ScriptDialogAnswer answer;
};

inline constexpr ScriptDialogCase kScriptDialogCases[] = {
    {"an alert closes at once", webshell::ScriptDialogKind::kAlert,
     webshell::ScriptDialogAnswer::kClose},
    {"a confirm reads false", webshell::ScriptDialogKind::kConfirm,
     webshell::ScriptDialogAnswer::kDecline},
    {"a prompt is the policy's to show", webshell::ScriptDialogKind::kPrompt,
     webshell::ScriptDialogAnswer::kAskPolicy},
    {"a leave-page guard lets the page go", webshell::ScriptDialogKind::kBeforeUnload,
     webshell::ScriptDialogAnswer::kLeave},
};

struct PermissionNameCase {
  std::string_view name;
  webshell::PermissionKind kind;
};

// Names match exactly: "push" shares the notifications kind, while a capitalised "Camera", an
// empty name and an unknown "midi" all fall to kOther.
inline constexpr PermissionNameCase kPermissionNameCases[] = {
    {"notifications", webshell::PermissionKind::kNotifications},
    {"push", webshell::PermissionKind::kNotifications},
    {"geolocation", webshell::PermissionKind::kGeolocation},
    {"camera", webshell::PermissionKind::kCamera},
    {"microphone", webshell::PermissionKind::kMicrophone},
    {"clipboard-read", webshell::PermissionKind::kClipboardRead},
    {"pointer-lock", webshell::PermissionKind::kPointerLock},
    {"storage-access", webshell::PermissionKind::kWebsiteData},
    {"device-info", webshell::PermissionKind::kDeviceInfo},
    {"media-key-system", webshell::PermissionKind::kMediaKeySystem},
    {"midi", webshell::PermissionKind::kOther},
    {"Camera", webshell::PermissionKind::kOther},
    {"", webshell::PermissionKind::kOther},
};

// frames multiplies the decoded size, so an animation is weighed as all of its frames together.
struct ImageHeaderCase {
  std::string_view name;
  std::string_view source;  // a file's path; empty for bytes
  std::uint32_t width;
  std::uint32_t height;
  std::size_t frames;
  std::string_view refusal;  // empty: decoded
};

// The budget is 4 bytes a pixel: 4096 x 4096 x 4 is exactly 64 MiB and passes, and 4096 x 4097 x 4
// is 67,125,248 bytes, a little over 64 MiB, shown rounded up as 65. A side over 8192 is refused
// with no MiB figure, so the side check comes first. Five GIF frames of 2048 x 2048 x 4, 16 MiB
// each, give 80 MiB.
inline constexpr ImageHeaderCase kImageHeaderCases[] = {
    {"a header without a size", "", 0, 0, 1, "the bytes are not an image the shell can read"},
    {"within every limit", "", 640, 480, 1, ""},
    {"exactly the budget of one image", "", 4096, 4096, 1, ""},
    {"a side over the limit", "", 9000, 9000, 1,
     "the image is 9000 x 9000 pixels; images may be at most 8192 x 8192"},
    {"both sides at the limit, over the budget", "", 8192, 8192, 1,
     "the image is 8192 x 8192 pixels, 256 MiB decoded; an image may hold at most 64 MiB"},
    {"one pixel over the budget", "", 4096, 4097, 1,
     "the image is 4096 x 4097 pixels, 65 MiB decoded; an image may hold at most 64 MiB"},
    {"a file is named by its path", "a.png", 10000, 1, 1,
     "a.png is 10000 x 1 pixels; images may be at most 8192 x 8192"},
    {"frames of an animation count each", "a.gif", 2048, 2048, 5,
     "a.gif has 5 frames of 2048 x 2048 pixels, 80 MiB decoded; an image may hold at most 64 MiB"},
};

// The fit's three parts, as the rows use them: the placed frame, that frame less the border, and
// the minimum as it stands after yielding.
struct WorkAreaCase {
  std::string_view name;
  webshell::ScreenRect frame;
  webshell::ScreenSize border;
  webshell::ScreenSize minimum;
  webshell::ScreenRect work;
  webshell::WorkAreaFit fit;
};

// In the third row the window is moved back by its overflow: 1920 - 800 = 1120 and 1080 - 600 =
// 480. In the fourth, a 1024 x 768 minimum cannot fit in 800 x 600, so both the content and the
// minimum become the area less the border, 790 x 570. In the last row a window at 0,0 is placed at
// the area's own origin.
inline constexpr WorkAreaCase kWorkAreaCases[] = {
    {"a window that fits stays as it is",
     {100, 100, 800, 600},
     {0, 0},
     {0, 0},
     {0, 0, 1920, 1040},
     {{100, 100, 800, 600}, {800, 600}, {0, 0}}},
    {"a larger window shrinks to the area with its frame",
     {0, 0, 1400, 900},
     {10, 40},
     {0, 0},
     {0, 0, 1280, 720},
     {{0, 0, 1280, 720}, {1270, 680}, {0, 0}}},
    {"a window past the edges moves inside",
     {1500, 900, 800, 600},
     {0, 0},
     {0, 0},
     {0, 0, 1920, 1080},
     {{1120, 480, 800, 600}, {800, 600}, {0, 0}}},
    {"the minimum yields where the area is smaller still",
     {0, 0, 1034, 798},
     {10, 30},
     {1024, 768},
     {0, 0, 800, 600},
     {{0, 0, 800, 600}, {790, 570}, {790, 570}}},
    {"the minimum holds where there is room",
     {0, 0, 500, 400},
     {0, 0},
     {640, 480},
     {0, 0, 1920, 1080},
     {{0, 0, 640, 480}, {640, 480}, {640, 480}}},
    {"a work area on a second monitor",
     {0, 0, 800, 600},
     {0, 0},
     {0, 0},
     {1920, 24, 1280, 1000},
     {{1920, 24, 800, 600}, {800, 600}, {0, 0}}},
};

// temporary is a dot, the cut name, a dot, unique and ".part"; engine_suffix bytes are kept free
// within the 255-byte limit.
struct DownloadNameCase {
  std::string name;
  std::string target;  // the file name the user chose
  std::string unique;
  std::size_t engine_suffix;
  std::string temporary;
};

// Concatenates text the given number of times; zero times gives an empty string.
inline std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// A name may be 255 bytes; the engine on Linux appends ".wkdownload" (11) while it writes.
inline const DownloadNameCase kDownloadNameCases[] = {
    {"a short name is kept whole", "report.txt", "XXXXXX", 11, ".report.txt.XXXXXX.part"},
    {"the longest name leaves room for the engine's suffix", repeated("a", 255), "XXXXXX", 11,
     "." + repeated("a", 231) + ".XXXXXX.part"},
    {"a name is cut between characters, never inside one", repeated("\xc3\xa9", 127) + "x",
     "XXXXXX", 11, "." + repeated("\xc3\xa9", 115) + ".XXXXXX.part"},
    {"without an engine suffix the name keeps more", repeated("b", 255), "1234-1", 0,
     "." + repeated("b", 242) + ".1234-1.part"},
};

}  // namespace korvane::testing
