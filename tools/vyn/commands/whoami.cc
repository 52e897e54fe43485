// `vyn whoami`: this agent's id ($VYN) and whether it is live.
#include "command.h"
#include "commands/receiving.h"
#include "commands/table.h"
#include "render.h"
#include "vyn/whoami.h"

namespace vyn::cli {
namespace {

Runner setup_whoami(CLI::App&) {
  return [](const Context& context) {
    auto outcome = whoami_result(context.home(), context.invocation().agent_id);
    if (!outcome) return report(outcome.error());
    return print(context, serialize(*outcome), render_whoami(*outcome), EXIT_OK);
  };
}

}  // namespace

Command whoami_command() {
  return {"whoami", "Show this agent's id ($VYN) and whether it is live", true, setup_whoami,
          "0 shown; 2 a usage error, or VYN is not set.",
          "$ VYN=alice vyn whoami\n"};
}

}  // namespace vyn::cli
