// Must not compile: the shared modules see no operation.
#include "vyn/send.h"
