// `vyn stop [ID | --all] [--force]`: ends agents' processes and clears or removes their
// perches; an agent a coding-agent host serves is only taken offline unless --force; with
// --dry-run, says what it would do.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command.h"
#include "commands/table.h"
#include "render.h"
#include "vyn/stop.h"

namespace vyn::cli {

namespace {

struct StopArgs {
  std::optional<std::string> id;
  bool all = false;
  bool dry_run = false;
  bool force = false;
};

Runner setup_stop(CLI::App& app) {
  auto options = std::make_shared<StopArgs>();
  app.add_option("ID", options->id, "The agent to stop");
  app.add_flag("--all", options->all, "Stop every agent that has a perch");
  app.add_flag("--dry-run", options->dry_run,
               "Show what would be terminated and removed, and change nothing");
  app.add_flag("--force", options->force,
               "Also end the processes of agents a coding-agent host serves (its vyn mcp, or "
               "the host itself), which are otherwise only taken offline");
  return [options](const Context& context) {
    if (options->id && options->all) {
      return report(
          Error::usage("stop takes an ID or --all, not both (got ID '" + *options->id + "')"));
    }
    std::optional<std::string_view> id;
    if (options->id) id = *options->id;
    // A single stop looks first, so that it can say when there was nothing to stop.
    std::optional<StopPlan> before;
    if (options->dry_run || !options->all) {
      auto plan = stop_plan(context.home(), id, options->all, !options->force);
      if (!plan) return report(plan.error());
      if (options->dry_run) {
        return print(context, serialize(*plan), render_stop_plan(*plan), EXIT_OK);
      }
      before = std::move(*plan);
    }
    auto result = stop_agents(context.home(), id, options->all, options->force);
    if (!result) return report(result.error());
    const bool nothing = before && found_nothing_to_stop(*before);
    return print(context, serialize_stop(*result),
                 render_stop(*result, before ? &*before : nullptr),
                 nothing ? EXIT_PROBLEM : EXIT_OK);
  };
}

}  // namespace

Command stop_command() {
  return {"stop",
          "Stop one agent, or all of them",
          true,
          setup_stop,
          "0 done (for --all also when there was nothing to stop); 1 no perch for ID and nothing "
          "running as it; 2 a usage error, or the stop failed.",
          "$ vyn stop bob\n$ vyn stop --all --dry-run\n"};
}

}  // namespace vyn::cli
