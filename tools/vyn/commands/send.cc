// `vyn send TARGET BODY`: one message to an agent, delivered or queued; `vyn send --all BODY`:
// one to every agent.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "help.h"
#include "output.h"
#include "render.h"
#include "vyn/broadcast.h"
#include "vyn/send.h"
#include "vyn/whoami.h"

namespace vyn::cli {

namespace {

// Options of a single send and of a broadcast together; the runner refuses the combinations that
// make no sense, since the parser does not.
struct SendArgs {
  std::string target;
  std::vector<std::string> body;
  std::optional<std::string> from;
  bool all = false;
  bool online = false;
  SendOptions send;
};

constexpr const char* TTL_FORMS = "--ttl takes a duration from 1 s, such as 30s, 10m, 2h or 1d";

// One line for each recipient, in order: the outcome as send prints it on standard output,
// an error as send reports it on standard error.
int print_broadcast(const Context& context, const BroadcastOutcome& outcome) {
  // The status starts from whether every copy was stored, and the loop raises it to the worst
  // error: one copy without a perch gives 1, and a second one whose error maps to 2 makes it 2.
  // The loop is apart from the printing so that the JSON form gets the same status.
  int status = all_stored(outcome) ? EXIT_OK : EXIT_PROBLEM;
  for (const auto& copy : outcome.copies) {
    if (!copy.outcome) status = std::max(status, exit_status(copy.outcome.error().code));
  }
  // JSON is one document for the whole broadcast, failed copies included, so nothing goes to
  // standard error for them.
  if (context.json) return print(context, serialize(outcome), "", status);
  if (outcome.copies.empty())
    return print(context, "", "no perch to send to, nothing sent\n", status);
  for (const auto& copy : outcome.copies) {
    if (copy.outcome) {
      write_out(render_send(*copy.outcome));
      continue;
    }
    // Standard output is buffered, so it is flushed before an error is written; otherwise the
    // lines would lose the recipients' order where both streams go to one terminal.
    flush_out();
    print_error(copy.outcome.error().message);
  }
  // The lines are already written; the empty text only passes the status through print, as the
  // other paths do.
  return print(context, "", "", status);
}

int missing(const char* what) {
  print_error(std::string("send: ") + what + " is required (see 'vyn help send')");
  return EXIT_USAGE;
}

Runner setup_send(CLI::App& app) {
  auto options = std::make_shared<SendArgs>();
  // Neither this nor BODY is marked as required: what must be present depends on --all, which is
  // known only after parsing, so the runner checks both.
  app.add_option("TARGET", options->target,
                 "The agent to send to (with --all, none: every word is the body's)");
  app.add_option("BODY", options->body,
                 "The message text, its words joined by spaces as echo joins them; - reads it "
                 "from standard input, all of it (white space at both ends is dropped, as for "
                 "every body)");
  app.add_option("--from", options->from, "The sender's agent id (default: $VYN, else none)")
      ->type_name("ID");
  app.add_flag("--all", options->all,
               "Send to every agent with a perch but the sender, each copy its own message");
  app.add_flag("--online", options->online, "With --all: only to the agents listening now");
  add_whole_number(
      app, "--reply-to", options->send.reply_to, "MESSAGE",
      "Answer the message of id MESSAGE you received (recv, listen and history show its id): "
      "the answer joins its thread, and reaches a ring that waits for it",
      1, std::numeric_limits<std::int64_t>::max());
  app.add_option_function<std::string>(
         "--ttl",
         [options](const std::string& text) {
           // Runs during parsing, so a bad duration is refused before a body is read from standard
           // input.
           options->send.ttl_seconds = duration_seconds(text, TTL_FORMS, 1);
         },
         "Expire the message unread after DURATION (30s, 10m, 2h, 1d): it is then never shown")
      ->type_name("DURATION");
  return [options](const Context& context) {
    // The parser puts the first word in TARGET even with --all. For "send --all main is broken"
    // the target is "main" and the body "is broken"; putting the word back in front restores the
    // text. This must come before the test for an empty body, or a body of one word would be
    // refused.
    if (options->all && !options->target.empty()) {
      options->body.insert(options->body.begin(), options->target);
    }
    if (options->online && !options->all) {
      print_error("send: --online goes with --all (see 'vyn help send')");
      return EXIT_USAGE;
    }
    // An empty target is an error only without --all; with it, the missing word shows up as an
    // empty body in the next test.
    if (!options->all && options->target.empty()) return missing("TARGET");
    if (options->body.empty()) return missing("BODY");
    const std::string from = options->from.value_or(context.invocation().agent_id.value_or(""));
    auto body = body_argument(joined_words(options->body));
    if (!body) return report(body.error());
    if (options->all) {
      // Refused because the message answered has one sender, while a broadcast makes a separate
      // message for each recipient.
      if (options->send.reply_to) {
        print_error("send: --reply-to answers one message: it does not go with --all");
        return EXIT_USAGE;
      }
      // Only the online filter and the time to live are handed over, so an option added to
      // SendOptions has to be passed on here as well to work with --all.
      auto outcome = broadcast_result(
          context.home(), from, *body,
          {.online_only = options->online, .ttl_seconds = options->send.ttl_seconds});
      if (!outcome) return report(outcome.error());
      return print_broadcast(context, *outcome);
    }
    auto result = send_checked(context.home(), options->target, from, *body, options->send);
    if (!result) return report(result.error());
    // A result that is not a delivery, such as a target without a perch, is printed like a success
    // and told apart by the exit status.
    return print(context, serialize(*result), render_send(*result),
                 is_delivered(*result) ? EXIT_OK : EXIT_PROBLEM);
  };
}

}  // namespace

Command send_command() {
  return {"send",
          "Send a message to an agent",
          true,
          setup_send,
          "0 sent or queued (with --all: every copy); 1 no perch for the target (with --all: "
          "nobody to send to, or a copy found no perch), or an empty message; 2 a usage error, "
          "or the message (with --all: a copy) could be neither delivered nor queued.",
          "$ vyn send bob \"the build is green\"\n$ git log -1 | vyn send bob -\n"
          "$ vyn send bob \"yes, merged\" --reply-to 31\n$ vyn send bob \"lunch?\" --ttl 30m\n"
          "$ vyn send --all \"main is broken, stop pushing\"\n"};
}

}  // namespace vyn::cli
