/*
 * Keeps page-created resources per window and accounts for image memory. ResourceTable maps each
 * window label to its own id-to-resource map, draws ids from one counter shared by all windows,
 * requires the caller's label for every lookup or close, and drops a window entry once it empties.
 * ImageResource adds its byte size and a count to its window's share and to the shell total in a
 * shared ImageLedger when built, and subtracts them in its destructor, so destroying a resource
 * through close or release_window updates the ledger.
 */
#include "resource_table.h"

#include <fmt/format.h>

#include "webshell/app.h"

namespace webshell {

ImageResource::ImageResource(Image image, std::shared_ptr<ImageLedger> ledger, std::string window)
    : image(std::move(image)), ledger_(std::move(ledger)), window_(std::move(window)) {
  // by_window[window_] creates the window's share on its first image.
  for (ImageLedger::Share* share : {&ledger_->by_window[window_], &ledger_->total}) {
    share->bytes += this->image.rgba.size();
    ++share->count;
  }
}

ImageResource::~ImageResource() {
  // Relies on the entry the constructor created still being present.
  auto it = ledger_->by_window.find(window_);
  for (ImageLedger::Share* share : {&it->second, &ledger_->total}) {
    share->bytes -= image.rgba.size();
    --share->count;
  }
  // Erasing at zero keeps by_window limited to windows that hold images.
  if (it->second.count == 0) {
    ledger_->by_window.erase(it);
  }
}

// Scaled on the first call and cached in shown_; later calls return the same Icon.
std::shared_ptr<const Icon> ImageResource::shown_icon() {
  if (!shown_) {
    shown_ = std::make_shared<Icon>(webshell::shown_icon(image));
  }
  return shown_;
}

namespace {

constexpr auto kNoResource = "window {} holds no open resource {}";
constexpr auto kWrongKind = "resource {} is {} {}, not {} {}";

// Chooses by first letter only: "image" gives "an", "menu" gives "a", and an empty word gives "a".
std::string_view article(std::string_view word) {
  return !word.empty() && std::string_view("aeiou").find(word.front()) != std::string_view::npos
             ? "an"
             : "a";
}

}  // namespace

ResourceId ResourceTable::add(const std::string& window, std::unique_ptr<Resource> resource) {
  // Pre-increment makes the first id 1, so 0 is never handed out.
  ResourceId id = ++next_id_;
  by_window_[window].emplace(id, std::move(resource));
  return id;
}

Result<Resource*> ResourceTable::find(std::string_view window, ResourceId id) {
  auto table = by_window_.find(window);
  if (table != by_window_.end()) {
    if (auto it = table->second.find(id); it != table->second.end()) {
      return it->second.get();
    }
  }
  // A missing window and a missing id give the same message.
  return fail(fmt::format(kNoResource, window, id));
}

Result<> ResourceTable::close(std::string_view window, ResourceId id) {
  auto table = by_window_.find(window);
  if (table == by_window_.end() || table->second.erase(id) == 0) {
    return fail(fmt::format(kNoResource, window, id));
  }
  if (table->second.empty()) {
    by_window_.erase(table);
  }
  return {};
}

// Erasing the window's map destroys each unique_ptr, so resource destructors, including the image
// ledger updates, run here.
void ResourceTable::release_window(std::string_view window) {
  if (auto table = by_window_.find(window); table != by_window_.end()) {
    by_window_.erase(table);
  }
}

std::unexpected<Error> ResourceTable::wrong_kind(ResourceId id,
                                                 std::string_view actual,
                                                 std::string_view expected) {
  // wrong_kind(7, "image", "menu") gives "resource 7 is an image, not a menu".
  return fail(fmt::format(kWrongKind, id, article(actual), actual, article(expected), expected));
}

ResourceTable& resource_table(App& app) {
  if (!app.has_state<ResourceTable>()) {
    // Created on the first call, so callers need not set it up beforehand.
    app.manage<ResourceTable>();
  }
  return app.state<ResourceTable>();
}

}  // namespace webshell
