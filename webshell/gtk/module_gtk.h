#pragma once

// What the executable and the desktop module agree on (module_loader_gtk.cpp loads it).

#include <filesystem>

#include "webshell/backend.h"
#include "webshell/context.h"
#include "webshell/paths.h"

namespace webshell::gtk {

// Where the module is, relative to the executable's folder.
inline constexpr const char* kModuleFolder = "lib";
inline constexpr const char* kModuleFile = "webshell-gtk.so";

// The module's stamp: a string, compared with the executable's own (kModuleStamp, generated
// when the project is configured) before anything of the module is called. The two share
// classes and calls that only one build lays out alike.
inline constexpr const char* kStampSymbol = "webshell_module_stamp";

// A new backend, owned by the caller.
inline constexpr const char* kCreateBackend = "webshell_create_backend";
using CreateBackend = Backend*();

// The shell's resources: beside the executable, else where its package installs them.
inline Result<std::filesystem::path> resource_directory(const Context& context) {
  auto directory = paths::resource_directory();
  if (directory) {
    return directory;
  }
  return paths::package_resource_directory(context.identity.name, directory.error().message,
                                           paths::executable());
}

}  // namespace webshell::gtk
