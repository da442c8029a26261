// Where the engine keeps website data. Without a directory from the application everything
// stays in memory; the engine's own default folders are never used.

#include "backend_gtk.h"

namespace webshell::gtk {

namespace {

constexpr auto kEngineStarted = "the web engine has already started";

// Page storage that belongs to an origin; a new port each run makes a new origin.
constexpr auto kPageStorage = static_cast<WebKitWebsiteDataTypes>(
    WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES |
    WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE |
    WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DOM_CACHE |
    WEBKIT_WEBSITE_DATA_WEBSQL_DATABASES);

}  // namespace

Result<> GtkBackend::start_web_engine(const WebsiteData& data) {
  if (web_context_) {
    return fail(kEngineStarted);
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
  if (!data.data_directory.empty()) {
    // Cookies are kept in memory unless the engine is told where to store them.
    std::string cookies = (data.data_directory / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_web_context_get_cookie_manager(web_context_.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  register_built_in_scheme(web_context_.get());
  connect_downloads(web_context_.get());
  connect_notification_permissions(web_context_.get());
  if (!data.data_directory.empty() && data.forget_page_storage) {
    forgetting_page_storage_ = true;
    webkit_website_data_manager_clear(manager.get(), kPageStorage, 0, nullptr,
                                      on_page_storage_forgotten, this);
  }
  return {};
}

void GtkBackend::on_page_storage_forgotten(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  GError* error = nullptr;
  // A failure leaves old storage behind and nothing else; the pages load either way.
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  g_clear_error(&error);
  self->forgetting_page_storage_ = false;
  auto waiting = std::exchange(self->waiting_loads_, {});
  for (const auto& label : waiting) {
    if (auto it = self->windows_.find(label); it != self->windows_.end()) {
      webkit_web_view_load_uri(it->second->view, it->second->requested_url.c_str());
    }
  }
}

void GtkBackend::load_first_page(NativeWindow* native) {
  if (forgetting_page_storage_) {
    waiting_loads_.push_back(native->label);
    return;
  }
  webkit_web_view_load_uri(native->view, native->requested_url.c_str());
}

}  // namespace webshell::gtk
