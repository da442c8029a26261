#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "webshell/error.h"
#include "webshell/image.h"

namespace webshell {

class App;

// Something a page made and the shell keeps for it until the page closes it or the page goes
// (a new load in its window, or the window itself): an image now; menus and tray icons are
// kinds of the same.
class Resource {
 public:
  virtual ~Resource() = default;
  // A word for messages: "image".
  virtual std::string_view kind() const = 0;
};

// The images each window, and the whole shell, hold now: their decoded bytes and how many.
struct ImageLedger {
  struct Share {
    std::size_t bytes = 0;
    std::size_t count = 0;
  };
  std::map<std::string, Share, std::less<>> by_window;
  Share total;
};

class ImageResource final : public Resource {
 public:
  // An image counted in the ledger for as long as it lives.
  ImageResource(Image image, std::shared_ptr<ImageLedger> ledger, std::string window);
  ~ImageResource() override;
  ImageResource(const ImageResource&) = delete;
  ImageResource& operator=(const ImageResource&) = delete;
  std::string_view kind() const override { return "image"; }
  // The image as menus and trays show it, scaled once and shared by every entry that shows it.
  std::shared_ptr<const Icon> shown_icon();

  const Image image;

 private:
  std::shared_ptr<ImageLedger> ledger_;
  std::string window_;
  std::shared_ptr<const Icon> shown_;
};

using ResourceId = std::uint64_t;

// The resources of every view, one table per window label. Ids count up across all windows and
// are never reused, so a closed or foreign id can never name a newer resource. A window sees
// only its own table: another window's id is, to it, an id that does not exist.
class ResourceTable {
 public:
  ResourceId add(const std::string& window, std::unique_ptr<Resource> resource);
  Result<Resource*> find(std::string_view window, ResourceId id);
  // The resource if it is of this kind; an error naming both kinds otherwise.
  template <class T>
  Result<T*> find_as(std::string_view window, ResourceId id, std::string_view kind) {
    auto found = find(window, id);
    if (!found) {
      return std::unexpected(found.error());
    }
    if (auto* typed = dynamic_cast<T*>(*found)) {
      return typed;
    }
    return wrong_kind(id, (*found)->kind(), kind);
  }
  Result<> close(std::string_view window, ResourceId id);
  // Drops every resource of a window's page: the page or the window is gone.
  void release_window(std::string_view window);

 private:
  static std::unexpected<Error> wrong_kind(ResourceId id,
                                           std::string_view actual,
                                           std::string_view expected);

  std::map<std::string, std::map<ResourceId, std::unique_ptr<Resource>>, std::less<>> by_window_;
  ResourceId next_id_ = 0;
};

// The application's table, made on first use.
ResourceTable& resource_table(App& app);

}  // namespace webshell
