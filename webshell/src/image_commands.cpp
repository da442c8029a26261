// Images that pages make, kept in their window's resource table, and resources.close.

#include <filesystem>

#include <fmt/format.h>

#include "base64.h"
#include "command_table.h"
#include "page_menus.h"
#include "resource_table.h"
#include "webshell/app.h"
#include "webshell/bridge.h"

namespace webshell {

namespace {

using nlohmann::json;

constexpr auto kNotBase64 = "argument {} of command {} must be base64 text";
constexpr auto kWrongByteCount =
    "an image of {} x {} pixels needs {} bytes of RGBA ({} x {} x 4), not {}";
constexpr auto kNoId = "argument rid of command {} must be a resource id";
constexpr auto kWindowFull =
    "the images of this window would hold {} MiB, more than its {} MiB; close some first";
constexpr auto kShellFull =
    "the images of all windows would hold {} MiB, more than the shell's {} MiB; close some first";
constexpr auto kWindowCount = "a window may hold at most {} images; close some first";
constexpr auto kShellCount =
    "the shell may hold at most {} images across its windows; close some first";
constexpr auto kFileTooLarge =
    "the image file {} holds {} MiB, more than the {} MiB an image file may hold";
constexpr auto kReplyTooLarge =
    "image.rgba answers with at most {} MiB of pixels, and image {} holds {} MiB; use a smaller "
    "image";

// Rounds up, so any partial MiB counts as a whole one in messages.
std::size_t whole_mib(std::size_t bytes) {
  return (bytes + kMiB - 1) / kMiB;
}

// The ledger sits behind a shared pointer that is also handed to every ImageResource made in keep.
struct Images {
  std::shared_ptr<ImageLedger> ledger = std::make_shared<ImageLedger>();
};

// The state is created on first use, so a shell whose pages make no images never holds one.
ImageLedger& ledger_of(App& app) {
  if (!app.has_state<Images>()) {
    app.manage<Images>();
  }
  return *app.state<Images>().ledger;
}

// Declared as kAny because resource_id does its own checking of the value.
const std::vector<ArgumentSpec> kResourceId = {{"rid", ArgumentKind::kAny}};

Result<std::vector<std::uint8_t>> base64_argument(const Invocation& call, std::string_view name) {
  auto bytes = base64_decode(text_argument(call.arguments, name));
  if (!bytes) {
    return fail(fmt::format(kNotBase64, name, call.command));
  }
  return *std::move(bytes);
}

// Accepts unsigned integers and non-negative signed integers: 3 passes, while -1, 2.5 and text
// fail with kNoId.
Result<ResourceId> resource_id(const Invocation& call) {
  const json& id = call.arguments.at("rid");
  if (id.is_number_unsigned()) {
    return id.get<ResourceId>();
  }
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
    return static_cast<ResourceId>(id.get<std::int64_t>());
  }
  return fail(fmt::format(kNoId, call.command));
}

// Keeps a decoded image for the calling window; the page gets its id.
Result<json> keep(App& app, const Invocation& call, Result<Image> image) {
  if (!image) {
    return std::unexpected(image.error());
  }
  // Backends refuse oversized images from their header; this holds for every backend.
  if (auto refusal = image_budget_refusal("the image", image->width, image->height);
      !refusal.empty()) {
    return fail(refusal);
  }
  // The per-window checks run before the shell-wide ones, so a page that fills its own window gets
  // the window message first.
  ImageLedger& ledger = ledger_of(app);
  std::size_t size = image->rgba.size();
  ImageLedger::Share mine;
  // A window with no images yet has no ledger entry and is counted from a zeroed Share.
  if (auto it = ledger.by_window.find(call.window_label); it != ledger.by_window.end()) {
    mine = it->second;
  }
  if (mine.count >= kMaxWindowImages) {
    return fail(fmt::format(kWindowCount, kMaxWindowImages));
  }
  if (ledger.total.count >= kMaxImagesInAll) {
    return fail(fmt::format(kShellCount, kMaxImagesInAll));
  }
  // The new image's size is added before comparing, so an image that would take the window over
  // its limit is refused even when the window currently holds nothing.
  if (mine.bytes + size > kMaxWindowImageBytes) {
    return fail(
        fmt::format(kWindowFull, whole_mib(mine.bytes + size), kMaxWindowImageBytes / kMiB));
  }
  if (ledger.total.bytes + size > kMaxImageBytesInAll) {
    return fail(
        fmt::format(kShellFull, whole_mib(ledger.total.bytes + size), kMaxImageBytesInAll / kMiB));
  }
  return resource_table(app).add(
      call.window_label, std::make_unique<ImageResource>(
                             *std::move(image), app.state<Images>().ledger, call.window_label));
}

// Runs an operation on an image of the calling window.
template <class Read>
Result<json> with_image(App& app, const Invocation& call, Read read) {
  // Ids are looked up only in the calling window's table, so another window's image id fails as
  // not found.
  auto id = resource_id(call);
  if (!id) {
    return std::unexpected(id.error());
  }
  auto image = resource_table(app).find_as<ImageResource>(call.window_label, *id, "image");
  if (!image) {
    return std::unexpected(image.error());
  }
  return read((*image)->image);
}

}  // namespace

const PageCommands& image_commands() {
  static const PageCommands table = {
      {"image.new",
       {{{"rgba", ArgumentKind::kText},
         {"width", ArgumentKind::kAny},
         {"height", ArgumentKind::kAny}},
        [](App& app, const Invocation& call) -> Result<json> {
          // Bounding each side before multiplying keeps width × height × 4 far from overflow.
          auto width = integer_argument(call, "width", 1, kMaxImageSide);
          if (!width) {
            return std::unexpected(width.error());
          }
          auto height = integer_argument(call, "height", 1, kMaxImageSide);
          if (!height) {
            return std::unexpected(height.error());
          }
          auto rgba = base64_argument(call, "rgba");
          if (!rgba) {
            return std::unexpected(rgba.error());
          }
          // For example, a 2 × 3 image needs exactly 24 bytes; 23 or 25 fail with kWrongByteCount.
          auto needed = static_cast<std::size_t>(*width * *height * 4);
          if (rgba->size() != needed) {
            return fail(fmt::format(kWrongByteCount, *width, *height, needed, *width, *height,
                                    rgba->size()));
          }
          return keep(app, call,
                      Image{.width = static_cast<std::uint32_t>(*width),
                            .height = static_cast<std::uint32_t>(*height),
                            .rgba = *std::move(rgba)});
        }}},
      {"image.from-bytes",
       {{{"bytes", ArgumentKind::kText}},
        [](App& app, const Invocation& call) -> Result<json> {
          auto bytes = base64_argument(call, "bytes");
          if (!bytes) {
            return std::unexpected(bytes.error());
          }
          return keep(app, call, app.backend().decode_image(*bytes));
        }}},
      {"image.from-path",
       {{{"path", ArgumentKind::kText}},
        [](App& app, const Invocation& call) -> Result<json> {
          std::filesystem::path path(text_argument(call.arguments, "path"));
          // Checked before the backend reads a byte: a decoder may read the whole file first.
          std::error_code error;
          // When the size cannot be read (a missing path, a directory), this check is skipped and
          // load_image reports the problem.
          if (auto size = std::filesystem::file_size(path, error);
              !error && size > kMaxImageFileBytes) {
            return fail(fmt::format(kFileTooLarge, path.string(), whole_mib(size),
                                    kMaxImageFileBytes / kMiB));
          }
          return keep(app, call, app.backend().load_image(path));
        }}},
      {"image.rgba",
       {kResourceId,
        [](App& app, const Invocation& call) {
          return with_image(app, call, [&](const Image& image) -> Result<json> {
            // The refusal echoes the rid exactly as the page sent it.
            if (image.rgba.size() > kMaxRgbaReplyBytes) {
              return fail(fmt::format(kReplyTooLarge, kMaxRgbaReplyBytes / kMiB,
                                      call.arguments.at("rid").dump(),
                                      whole_mib(image.rgba.size())));
            }
            // The pixels are answered as base64 text, the same encoding image.new takes.
            return json(base64_encode(image.rgba));
          });
        }}},
      {"image.size",
       {kResourceId,
        [](App& app, const Invocation& call) {
          return with_image(app, call, [](const Image& image) {
            return json({{"width", image.width}, {"height", image.height}});
          });
        }}},
      {"resources.close",
       {kResourceId,
        [](App& app, const Invocation& call) -> Result<json> {
          auto id = resource_id(call);
          if (!id) {
            return std::unexpected(id.error());
          }
          // Menus and tray icons have more to undo than dropping their handle.
          if (auto closed = close_page_menu_resource(app, call.window_label, *id)) {
            return *std::move(closed);
          }
          // Anything that is not a menu entry or tray icon, such as an image, is closed in the
          // window's resource table alone.
          return to_page(resource_table(app).close(call.window_label, *id));
        }}},
  };
  return table;
}

}  // namespace webshell
