// `vyn help [COMMAND]`: the tool's help, or a command's. It reads its words itself, before any
// parsing, so that a word after it that is no command (`vyn help --help`) is named as such.
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "help.h"
#include "output.h"

namespace vyn::cli {
namespace {

Runner setup_help(CLI::App& app) {
  auto command = std::make_shared<std::string>();
  app.add_option("COMMAND", *command, "The command to show the help of");
  // `vyn help` runs from its words (run_help); this runner only completes the entry.
  return [command](const Context&) { return EXIT_OK; };
}

int run_help(const std::vector<std::string>& rest) {
  const std::vector<Command>& commands = command_table();
  if (rest.empty()) {
    write_out(main_help(commands));
    return EXIT_OK;
  }
  if (rest.size() > 1) {
    print_error("help takes one command, not '" + rest[1] + "'");
    return EXIT_USAGE;
  }
  const Command* command = find_command(commands, rest[0]);
  if (!command) return unknown_command(commands, rest[0]);
  bool json = false;
  auto app = command_app(*command, json).first;
  write_out(command_help({command, app.get()}));
  return EXIT_OK;
}

}  // namespace

Command help_command() {
  return {"help",     "Show this help, or a command's", false,
          setup_help, "0 shown; 2 no such command.",    "$ vyn help send\n",
          run_help};
}

}  // namespace vyn::cli
