/* Preloaded by bench/run for the bridge round only, into the shell or bench/echo.c (the program
 * named by $KORVANE_LOOP_PROBE_EXE): a 1 ms timer on the main loop that writes every gap between
 * its ticks longer than 10 ms to $KORVANE_LOOP_PROBE, as "<CLOCK_MONOTONIC µs at the late tick>
 * <gap µs>". The shipped shell stays as it is. */
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static FILE* out;
static gint64 last;

static gboolean tick(gpointer data) {
  (void)data;
  gint64 now = g_get_monotonic_time();
  if (last != 0 && now - last > 10000) {
    fprintf(out, "%lld %lld\n", (long long)now, (long long)(now - last));
    fflush(out);
  }
  last = now;
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void start(void) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const char* path = getenv("KORVANE_LOOP_PROBE");
  const char* program = getenv("KORVANE_LOOP_PROBE_EXE");
  /* Only the program's own process: its service and page processes would inherit the preload. */
  unsetenv("LD_PRELOAD");
  if (n <= 0 || path == NULL || program == NULL) {
    return;
  }
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  if (strcmp(base != NULL ? base + 1 : exe, program) != 0) {
    return;
  }
  out = fopen(path, "w");
  if (out != NULL) {
    g_timeout_add(1, tick, NULL);
  }
}
