// `vyn forget ID [--force]`: removes an agent that is gone for good, its perch, record,
// registry row and session-cache lines; refuses one in use, and one with pending messages
// unless --force, which keeps them as undelivered in its archive.
#include <memory>
#include <string>

#include "agent_text.h"
#include "command.h"
#include "commands/table.h"
#include "vyn/display.h"
#include "vyn/forget.h"

namespace vyn::cli {

namespace {

struct ForgetArgs {
  std::string id;
  bool force = false;
};

std::string rendered(const ForgetOutcome& outcome) {
  const std::string id = terminal_safe(outcome.id);
  if (outcome.archived == 0) return "forgot " + id + "\n";
  return "forgot " + id + "; its " + count_of(outcome.archived, "pending message") +
         " stay undelivered in " + line_safe(outcome.archive.value_or("")) + "\n";
}

std::string refusal(const ForgetOutcome& outcome, bool forced) {
  const std::string id = terminal_safe(outcome.id);
  if (outcome.status == ForgetStatus::InUse) {
    return id +
           " is in use (online, or its coding-agent host still runs): stop it first (vyn stop "
           "--force " +
           id + "); nothing forgotten";
  }
  if (forced) {  // only the perches nested in it keep it now
    return "the perches nested in " + id + " hold " + count_of(outcome.pending, "pending message") +
           ": nothing forgotten";
  }
  return id + " has " + count_of(outcome.pending, "pending message") +
         ": nothing forgotten (vyn forget --force " + id +
         " keeps them as undelivered in its archive and forgets it)";
}

Runner setup_forget(CLI::App& app) {
  auto options = std::make_shared<ForgetArgs>();
  app.add_option("ID", options->id, "The agent to forget")->required()->type_name("ID");
  app.add_flag("--force", options->force,
               "Forget it even with pending messages, which stay undelivered in its archive");
  return [options](const Context& context) {
    auto outcome = forget_agent(context.home(), options->id, options->force);
    if (!outcome) return report(outcome.error());
    if (outcome->status == ForgetStatus::Forgotten) {
      return print(context, serialize(*outcome), rendered(*outcome), EXIT_OK);
    }
    if (!context.json) print_error(refusal(*outcome, options->force));
    return print(context, serialize(*outcome), "", EXIT_PROBLEM);
  };
}

}  // namespace

Command forget_command() {
  return {"forget",
          "Remove an offline agent's perch, record and registry row",
          true,
          setup_forget,
          "0 forgotten; 1 no perch for ID, the agent is in use, or it has pending messages and "
          "no --force; 2 a usage error, or the removal failed.",
          "$ vyn forget api-82fb\n$ vyn forget api-82fb --force\n"};
}

}  // namespace vyn::cli
