// Must not compile: tools see only the operations' public headers.
#include "common/registry.h"
