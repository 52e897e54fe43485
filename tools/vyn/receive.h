// The receiving side's commands: listen, recv, ring and whoami, as entries of the tool's
// command table (command.h). Messages and outcomes go to standard output, flushed after each
// one; notices and errors go to standard error, starting with "vyn: ". Main thread.
#pragma once

#include <vector>

#include "command.h"

namespace vyn::cli {

// listen, recv, ring and whoami, in the order the help lists them.
std::vector<Command> receive_commands();

}  // namespace vyn::cli
