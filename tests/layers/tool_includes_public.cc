// Compiles: what a tool may include (the control for the cases that must not compile).
#include "vyn/console.h"
#include "vyn/send.h"
