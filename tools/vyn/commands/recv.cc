// `vyn recv [ID]`: takes an agent's pending messages and shows them, without listening.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "commands/receiving.h"
#include "commands/table.h"
#include "help.h"
#include "render.h"
#include "vyn/display.h"
#include "vyn/recv.h"

namespace vyn::cli {
namespace {

// An empty max or retention means that the option was not given.
struct RecvArgs {
  std::string id;
  std::optional<long long> max;
  bool peek = false;
  bool force = false;
  std::optional<std::chrono::seconds> retention;
};

Runner setup_recv(CLI::App& app) {
  // Shared by the parser, which writes it, and the runner returned below, which outlives this
  // function.
  auto options = std::make_shared<RecvArgs>();
  app.add_option("ID", options->id, "The agent (default: $VYN)");
  // The lower bound is 0, so --max 0 passes the parser and reaches recv_messages as it is.
  add_whole_number(app, "--max", options->max, "N", "At most N messages", 0,
                   std::numeric_limits<std::int64_t>::max());
  app.add_flag("--peek", options->peek, "Show them but leave them pending");
  app.add_flag("--force", options->force,
               "Take them even while the agent's coding-agent host shows them to it");
  add_retention(app, options->retention);
  return [options](const Context& context) {
    auto id = agent_id(options->id, context);
    if (!id) return fail("no agent id: give ID or set VYN");
    RecvOptions recv;
    // Copied only when given; otherwise the limit that RecvOptions starts with stays in force.
    if (options->max) recv.max = *options->max;
    recv.peek = options->peek;
    recv.force = options->force;
    recv.retention = options->retention;
    // The callback passes on what show returns, so recv_messages learns by a false that standard
    // output can no longer be written.
    auto shown = recv_messages(context.home(), *id, recv,
                               [&](const Message& message) { return show(context, *id, message); });
    if (!shown) return report(shown.error());
    // An error has already returned above, so from here a count of 0 is the plain case of nothing
    // shown, which ends with EXIT_PROBLEM so that a script can test for it.
    if (*shown > 0) return EXIT_OK;
    // A person at a terminal is told; a script has the exit status.
    if (!context.json && context.terminal().progress) {
      // With --peek the words say "pending", since nothing would have been taken.
      notice(std::string(options->peek ? "no messages pending for " : "no messages for ") +
             terminal_safe(*id));
    }
    return EXIT_PROBLEM;
  };
}

}  // namespace

Command recv_command() {
  return {"recv",
          "Take an agent's pending messages without listening",
          true,
          setup_recv,
          "0 messages shown; 1 none pending, no perch for the agent, or its messages are shown "
          "by its listener or to it by its host (vyn mcp, hooks); 2 a usage error, or the spool "
          "could not be read.",
          "$ vyn recv bob\n$ vyn recv --peek --json\n"};
}

}  // namespace vyn::cli
