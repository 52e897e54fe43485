// glibc's dynamic threshold is turned off by setting M_MMAP_THRESHOLD at all; M_TRIM_THRESHOLD
// set too keeps the top of the main heap from growing its own threshold the same way. Another
// C library keeps its own rules.
#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vyn::platform {

void return_large_blocks_at_free() {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES / 8));
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace vyn::platform
