#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace webshell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) {
      g_object_unref(object);
    }
  }
};

// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};

// Owns memory that GLib handed over (g_free).
template <class T>
using GMallocPtr = std::unique_ptr<T, GFree>;

}  // namespace webshell::gtk
