// The receiving side's commands: listen, recv, ring and whoami, as entries of the tool's
// command table (command.h). Messages and outcomes go to standard output, flushed after each
// one; notices and errors go to standard error, starting with "vyn: ". Main thread.
#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "common/message.h"

namespace vyn::cli {

// listen, recv, ring and whoami, in the order the help lists them.
std::vector<Command> receive_commands();

// One line per message, as recv and listen show it: time, sender, body; the further lines of
// a body indented under it. Control characters in the sender and the body are shown escaped.
std::string render_message(const Message& message);

}  // namespace vyn::cli
