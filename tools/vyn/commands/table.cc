/*
 * Builds the tool's list of commands once, on the first call, from the entry each command's
 * function returns, and hands out that same list afterwards.
 */
#include "commands/table.h"

namespace vyn::cli {

const std::vector<Command>& command_table() {
  static const std::vector<Command> commands{
      send_command(),   list_command(),   stop_command(),    forget_command(), doctor_command(),
      home_command(),   listen_command(), recv_command(),    ring_command(),   whoami_command(),
      status_command(), setup_command(),  history_command(), mcp_command(),    hook_command(),
      remote_command(), help_command(),
  };
  return commands;
}

}  // namespace vyn::cli
