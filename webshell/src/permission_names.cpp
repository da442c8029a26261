#include <algorithm>
#include <iterator>

#include "webshell/web_policy.h"

namespace webshell {

PermissionKind permission_kind_named(std::string_view name) {
  struct Named {
    std::string_view name;
    PermissionKind kind;
  };
  // The names of the Permissions API; the last two have none there, and the page extension
  // names them so.
  static constexpr Named kNames[] = {
      {"notifications", PermissionKind::kNotifications},
      {"push", PermissionKind::kNotifications},
      {"geolocation", PermissionKind::kGeolocation},
      {"camera", PermissionKind::kCamera},
      {"microphone", PermissionKind::kMicrophone},
      {"clipboard-read", PermissionKind::kClipboardRead},
      {"pointer-lock", PermissionKind::kPointerLock},
      {"storage-access", PermissionKind::kWebsiteData},
      {"device-info", PermissionKind::kDeviceInfo},
      {"media-key-system", PermissionKind::kMediaKeySystem},
  };
  auto found = std::ranges::find(kNames, name, &Named::name);
  return found != std::end(kNames) ? found->kind : PermissionKind::kOther;
}

}  // namespace webshell
