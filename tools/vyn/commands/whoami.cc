// `vyn whoami`: this agent's id ($VYN) and whether it is online, in the words of `vyn list`.
#include "vyn/whoami.h"
#include "command.h"
#include "commands/receiving.h"
#include "commands/table.h"
#include "render.h"

namespace vyn::cli {
namespace {

Runner setup_whoami(CLI::App&) {
  return [](const Context& context) {
    // A person at a terminal without an id is told how to pick one; a script keeps the error.
    if (!context.invocation().agent_id && !context.json && context.terminal().progress) {
      print_error(
          "you have no id here (VYN is not set). Pick one for yourself, for example: export "
          "VYN=me (then vyn recv me, vyn chat ID)");
      return EXIT_USAGE;
    }
    auto outcome = whoami_result(context.home(), context.invocation().agent_id);
    if (!outcome) return report(outcome.error());
    return print(context, serialize(*outcome), render_whoami(*outcome),
                 outcome->has_perch ? EXIT_OK : EXIT_PROBLEM);
  };
}

}  // namespace

Command whoami_command() {
  return {"whoami",
          "Show this agent's id ($VYN) and whether it is online",
          true,
          setup_whoami,
          "0 shown; 1 the id names no perch here; 2 a usage error, or VYN is not set.",
          "$ VYN=alice vyn whoami\n"};
}

}  // namespace vyn::cli
