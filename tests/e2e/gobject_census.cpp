// Preloaded into the shell by the soak test: it counts the GObjects alive by type, and on SIGUSR2
// writes the counts to the file KORVANE_CENSUS_FILE names, one "count type" per line.
//
// Debian's GLib keeps no instance counts (GOBJECT_DEBUG=instance-count needs a debug build), so
// the census wraps the object constructors the toolkit, the engine and GIO call, and follows
// each new object to its finalization. Objects that GObject makes for itself (bindings, for
// one) are not seen; everything the toolkit, the engine and GIO make is.

#include <dlfcn.h>
#include <glib-object.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Census {
  std::mutex lock;
  std::map<GType, long> alive;
  std::string file;
  bool on = false;
};

Census& census() {
  static Census* held = new Census;  // never destroyed: objects end after static destructors
  return *held;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void on_gone(gpointer data) {
  Census& counts = census();
  std::lock_guard<std::mutex> held(counts.lock);
  --counts.alive[static_cast<GType>(GPOINTER_TO_SIZE(data))];
}

gpointer follow(gpointer object) {
  Census& counts = census();
  if (object != nullptr && counts.on) {
    GType type = G_OBJECT_TYPE(object);
    {
      std::lock_guard<std::mutex> held(counts.lock);
      ++counts.alive[type];
    }
    // Data dropped at finalization, not at dispose: an object disposed but still referenced
    // is alive, and counted.
    static GQuark key = g_quark_from_static_string("korvane-census");
    g_object_set_qdata_full(G_OBJECT(object), key, GSIZE_TO_POINTER(type), on_gone);
  }
  return object;
}

gboolean on_signal(gpointer) {
  Census& counts = census();
  // Written aside and renamed, so the reader never sees half a census.
  std::string partial = counts.file + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    std::lock_guard<std::mutex> held(counts.lock);
    for (const auto& [type, alive] : counts.alive) {
      if (alive != 0) {
        out << alive << ' ' << g_type_name(type) << '\n';
      }
    }
  }
  std::rename(partial.c_str(), counts.file.c_str());
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void install() {
  const char* path = getenv("KORVANE_CENSUS_FILE");
  if (path == nullptr) {
    return;
  }
  census().file = path;
  census().on = true;
  // Only the shell takes the census: the service and the engine's processes start without it.
  unsetenv("KORVANE_CENSUS_FILE");
  unsetenv("LD_PRELOAD");
  g_unix_signal_add(SIGUSR2, on_signal, nullptr);
}

}  // namespace

extern "C" {

GObject* g_object_new_valist(GType type, const gchar* first, va_list properties) {
  static auto real = next<GObject* (*)(GType, const gchar*, va_list)>("g_object_new_valist");
  return G_OBJECT(follow(real(type, first, properties)));
}

gpointer g_object_new(GType type, const gchar* first, ...) {
  static auto real = next<GObject* (*)(GType, const gchar*, va_list)>("g_object_new_valist");
  va_list properties;
  va_start(properties, first);
  GObject* object = real(type, first, properties);
  va_end(properties);
  return follow(object);
}

GObject* g_object_new_with_properties(GType type,
                                      guint count,
                                      const char* names[],
                                      const GValue values[]) {
  static auto real = next<GObject* (*)(GType, guint, const char*[], const GValue[])>(
      "g_object_new_with_properties");
  return G_OBJECT(follow(real(type, count, names, values)));
}

}  // extern "C"
