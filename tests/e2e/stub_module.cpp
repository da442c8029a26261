// A desktop module of another build, put in a test bundle's place of the real one: it carries
// another stamp (or none, as a build from before stamps), and a backend that must never be made.
#include <cstdio>
#include <cstdlib>

#ifdef STUB_STAMP
extern "C" __attribute__((visibility("default"))) const char webshell_module_stamp[] = STUB_STAMP;
#endif

extern "C" __attribute__((visibility("default"))) void* webshell_create_backend() {
  std::fputs("the stub module's backend was made\n", stderr);
  std::abort();
}
