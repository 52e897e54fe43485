// The state behind shutdown.h that both platforms share: the flag and the watches to wake.
// Only the platform's handler calls note_shutdown_request.
#pragma once

namespace vyn::platform {

// Sets the flag and wakes every registered watch. Async-signal-safe.
void note_shutdown_request();

}  // namespace vyn::platform
