#pragma once

#include <vector>

#include "webshell/assets.h"

namespace korvane {

// The pages of the frontend directory, Brotli-compressed at build time and keyed by absolute
// path ("/index.html", "/startup-error.html"). Generated; the bytes live in static storage.
std::vector<webshell::BuiltInPage> built_in_pages();

}  // namespace korvane
