/* The dynamic loader's stand-in for the fully static programs (cmake/static-runtime.cmake,
 * which links them with --wrap=dlopen); never part of a library.
 *
 * SQLite's Unix layer calls dlopen to load extensions, which vyn never turns on. In a fully
 * static program the C library's dlopen could load only libraries built from the very glibc
 * the program was linked with, and the linker warns about every reference to it. The wrap
 * sends SQLite's reference here instead: loading fails as for a missing file, and dlerror
 * says nothing more. */
#include <stddef.h>

void* __wrap_dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return NULL;
}
