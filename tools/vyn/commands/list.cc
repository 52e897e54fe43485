// `vyn list`: the agents that have perches, as a table.
#include <memory>
#include <string>

#include "command.h"
#include "commands/table.h"
#include "output.h"
#include "render.h"
#include "vyn/console.h"
#include "vyn/display.h"
#include "vyn/list.h"
#include "vyn/remote.h"
#include "vyn/roster.h"

namespace vyn::cli {

namespace {

// CLI11 fills this while it parses the command line; the runner reads it afterwards.
struct ListArgs {
  bool online_only = false;
  bool live_only = false;
  bool include_vethra = false;
  bool all = false;
};

// The table and the line on the agents it leaves out; when a filter left nothing, the words
// say which perches there are none of.
std::string listed(const Roster& roster, const ListArgs& filters) {
  // A reference into roster, so the text must be built while the caller's roster is alive, as it
  // is in setup_list.
  const ListOutcome& outcome = roster.shown;
  if (!outcome.online.empty() || !outcome.offline.empty()) {
    return render_list(outcome, roster.statuses) + left_out_note(roster.left_out);
  }
  // Rows that were only left out are still perches, so the note stands alone here instead of a
  // line saying there are none.
  if (roster.left_out > 0) return left_out_note(roster.left_out);
  // The words add up in a fixed order: with both filters the line is "no online live perches",
  // with neither it is "no perches".
  std::string kind;
  if (filters.online_only) kind += "online ";
  if (filters.live_only) kind += "live ";
  return "no " + kind + "perches\n";
}

Runner setup_list(CLI::App& app) {
  // Shared because the flags write into it during parsing and the runner reads it after setup_list
  // has returned.
  auto options = std::make_shared<ListArgs>();
  app.add_flag("--online-only", options->online_only, "Leave out offline agents");
  app.add_flag("--live-only", options->live_only, "Only agents in the live state");
  app.add_flag("--include-vethra", options->include_vethra, "Also list vethra perches");
  app.add_flag("--all", options->all, "Also list agents offline for more than 7 days");
  return [options](const Context& context) {
    ProgressLine progress("listing perches", !context.json && context.terminal().progress);
    auto outcome = list_result(context.home(), options->online_only, options->live_only,
                               options->include_vethra, progress.callback());
    // Remote agents join the outcome before roster_of sees it, so --all bears on them as on the
    // local ones. With --live-only they are not added at all.
    if (!options->live_only) add_remote_agents(context.home(), outcome, options->online_only);
    // Cleared before anything is printed, so that the progress line does not mix with the table.
    progress.clear();
    const Roster roster = roster_of(context.home(), outcome, options->all);
    const int status = print(context, serialize(roster.shown), listed(roster, *options), EXIT_OK);
    // Links are reported on standard error after the table, which keeps --json output parseable,
    // and they leave the exit status as it was.
    for (const auto& link : outcome.linked) {
      print_error("the perch " + terminal_safe(link) +
                  " is a link, not a directory in the home: not followed (see vyn doctor)");
    }
    return status;
  };
}

}  // namespace

Command list_command() {
  return {"list",
          "List the agents that have perches",
          true,
          setup_list,
          "0 listed; 2 a usage error, or the home could not be read.",
          "$ vyn list\n$ vyn list --all\n$ vyn list --online-only --json\n"};
}

}  // namespace vyn::cli
