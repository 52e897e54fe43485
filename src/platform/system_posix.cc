/*
 * Fixes the answer at build time: this variant always reports false.
 */
#include "platform/system.h"

namespace vyn::platform {

bool is_windows() { return false; }

}  // namespace vyn::platform
