// The Windows heap serves a block past its own threshold (512 KiB on 64-bit) with
// VirtualAlloc and releases it at free.
#include "platform/memory.h"

namespace vyn::platform {

void return_large_blocks_at_free() {}

void release_free_memory() {}

}  // namespace vyn::platform
