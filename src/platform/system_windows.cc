/*
 * Fixes the answer at build time: this variant always reports true.
 */
#include "platform/system.h"

namespace vyn::platform {

bool is_windows() { return true; }

}  // namespace vyn::platform
