// Must not compile: the platform layer sees no shared module.
#include "common/text.h"
