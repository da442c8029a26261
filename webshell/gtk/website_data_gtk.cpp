// Where the engine keeps website data. Without a directory from the application everything
// stays in memory; the engine's own default folders are never used.

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

constexpr auto kEngineStarted = "the web engine has already started";

// Removes what earlier runs left in the engine's data folder (page storage of origins that a
// new port each run can never reach again, and the engine's own salts), keeping the cookies.
// Done on disk before the engine opens the folder, so no page waits for the engine to clear it.
void forget_page_storage(const std::filesystem::path& folder) {
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (it->path().filename().string().starts_with("cookies.sqlite")) {
      continue;
    }
    std::error_code ignored;
    // A failure leaves old storage behind and nothing else; the pages load either way.
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace

Result<> GtkBackend::start_web_engine(const WebsiteData& data) {
  if (web_context_) {
    return fail(kEngineStarted);
  }
  if (!data.data_directory.empty() && data.forget_page_storage) {
    forget_page_storage(data.data_directory);
  }
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (data.data_directory.empty()) {
    manager.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    std::string cache =
        (data.cache_directory.empty() ? data.data_directory / "cache" : data.cache_directory)
            .string();
    manager.reset(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                     data.data_directory.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
  }
  web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  // The pages are an application's own, served from this machine, one page per window. A
  // browser's cache model keeps earlier pages alive for going back and unused resources in
  // memory and on disk; here going back or reloading asks the local server again, which is
  // quick, and the memory stays free.
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!data.data_directory.empty()) {
    // Cookies are kept in memory unless the engine is told where to store them.
    std::string cookies = (data.data_directory / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_web_context_get_cookie_manager(web_context_.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  load_page_extension(web_context_.get());
  register_built_in_scheme(web_context_.get());
  connect_downloads(web_context_.get());
  connect_notification_permissions(web_context_.get());
  return {};
}

}  // namespace webshell::gtk
