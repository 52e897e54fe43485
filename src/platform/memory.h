// How the C library hands memory back to the system.
//
// A listener holds frames of up to 16 MiB on many threads at once, within a budget. glibc
// serves a block that large from a mapping of its own and unmaps it at free, until the first
// such free raises its threshold above the block's size; from then on each thread's arena
// serves them and keeps them when freed, so a listener's memory grows with its threads, not
// with its budget. Any thread, at any time.
#pragma once

#include <cstddef>

namespace vyn::platform {

// The size from which a block is a mapping of its own: 1 MiB.
inline constexpr std::size_t LARGE_BLOCK_BYTES = 1024 * 1024;

// From now on, every block of LARGE_BLOCK_BYTES or more is mapped on its own and goes back to
// the system when freed, and the threshold no longer moves. Process-wide. A C library that
// returns such blocks by itself (Windows' heap does) needs nothing, and nothing happens.
void return_large_blocks_at_free();

// Hands the free memory the C library keeps in every thread's arena back to the system: for
// after a thread has held a large frame, whose smaller companions (SQLite's pages among
// them) otherwise stay with that thread. Costs a walk over the arenas; nothing where the C
// library does this by itself.
void release_free_memory();

}  // namespace vyn::platform
