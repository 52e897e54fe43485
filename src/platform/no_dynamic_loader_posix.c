/* Stand-ins for the dynamic loader, linked only into the fully static programs
 * (cmake/static-runtime.cmake), never into a library.
 *
 * SQLite's Unix layer refers to dlopen, dlsym, dlclose and dlerror for loading extensions, which
 * vyn never turns on. In a fully static program the C library's own dlopen could only load
 * libraries from the very glibc the program was linked with, and the linker warns about it on
 * every build. These definitions come first, so that part of the C library is never linked:
 * loading always fails, with a reason, as it would for a missing file. */
#include <stddef.h>

void* dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return NULL;
}

void* dlsym(void* handle, const char* name) {
  (void)handle;
  (void)name;
  return NULL;
}

int dlclose(void* handle) {
  (void)handle;
  return 0;
}

char* dlerror(void) {
  static char reason[] = "this static program loads no shared libraries";
  return reason;
}
