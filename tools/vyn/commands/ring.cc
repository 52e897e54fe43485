// `vyn ring TARGET BODY`: sends a message and waits for the reply.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "commands/receiving.h"
#include "commands/table.h"
#include "help.h"
#include "render.h"
#include "vyn/ring.h"
#include "vyn/whoami.h"

namespace vyn::cli {
namespace {

// Unlike the timeout of listen, wait_secs is a plain number with a default: a ring has a limit
// even when --timeout is not given.
struct RingArgs {
  std::string target;
  std::vector<std::string> body;
  std::optional<std::string> from;
  int wait_secs = static_cast<int>(RING_WAIT.count());
};

Runner setup_ring(CLI::App& app) {
  // Shared because the parser fills it now and the runner reads it after this function has
  // returned.
  auto options = std::make_shared<RingArgs>();
  app.add_option("TARGET", options->target, "The agent to ring")->required();
  app.add_option("BODY", options->body,
                 "The message text, its words joined by spaces; - reads it from standard input")
      ->required();
  app.add_option("--from", options->from, "The sender's agent id (default: $VYN)")->type_name("ID");
  add_whole_number(
      app, "--timeout", options->wait_secs, "SECS",
      "Wait at most SECS for the reply (default: " + std::to_string(RING_WAIT.count()) + ")");
  return [options](const Context& context) {
    const Invocation& invocation = context.invocation();
    // The sender is --from, else the agent id of the invocation, else an empty string: having no
    // sender is not refused here.
    std::string from = options->from.value_or(invocation.agent_id.value_or(""));
    // The words are joined before body_argument sees them, so a lone - arrives as exactly that and
    // stands for standard input.
    auto body = body_argument(joined_words(options->body));
    if (!body) return report(body.error());
    auto outcome = ring_result(invocation, options->target, from, *body,
                               std::chrono::seconds(options->wait_secs));
    // An error means that the ring itself failed. An outcome without an answer is not an error: it
    // is printed below like any other.
    if (!outcome) return report(outcome.error());
    // Queued counts as success though no reply has come, since the message is stored for an agent
    // that is not listening; the other statuses end with EXIT_PROBLEM.
    bool answered =
        outcome->status == RingStatus::SentAndReplied || outcome->status == RingStatus::Queued;
    return print(context, serialize(*outcome), render_ring(*outcome),
                 answered ? EXIT_OK : EXIT_PROBLEM);
  };
}

}  // namespace

Command ring_command() {
  return {"ring",
          "Send a message and wait for the reply",
          true,
          setup_ring,
          "0 answered, or queued for an agent not listening; 1 no perch, an empty message, or no "
          "reply in time; 2 a usage error, or the message could not be sent.",
          "$ vyn ring alice \"can you review PR 12?\" --from bob\n$ vyn ring alice \"still "
          "there?\" --timeout 5\n"};
}

}  // namespace vyn::cli
