// The tool's command table: every command, in the order the help lists them. Each command
// lives in a file of its own beside this one (send.cc, list.cc, ...) and hands back its entry
// (command.h): its name, summary, options and handler. The parser, the help, the man page and
// the shell completions all read this one table.
#pragma once

#include <vector>

#include "command.h"

namespace vyn::cli {

// Every command of the tool, in help order.
const std::vector<Command>& command_table();

// Each command's entry, as its own file defines it.
Command send_command();
Command remote_command();
Command list_command();
Command stop_command();
Command forget_command();
Command doctor_command();
Command home_command();
Command listen_command();
Command recv_command();
Command ring_command();
Command whoami_command();
Command status_command();
Command setup_command();
Command history_command();
Command mcp_command();
Command hook_command();
Command help_command();

}  // namespace vyn::cli
