// `vyn send TARGET BODY`: one message to an agent, delivered or queued.
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "help.h"
#include "render.h"
#include "vyn/send.h"
#include "vyn/whoami.h"

namespace vyn::cli {

namespace {

struct SendArgs {
  std::string target;
  std::vector<std::string> body;
  std::optional<std::string> from;
  SendOptions send;
};

constexpr const char* TTL_FORMS = "--ttl takes a duration from 1 s, such as 30s, 10m, 2h or 1d";

Runner setup_send(CLI::App& app) {
  auto options = std::make_shared<SendArgs>();
  app.add_option("TARGET", options->target, "The agent to send to")->required();
  app.add_option("BODY", options->body,
                 "The message text, its words joined by spaces as echo joins them; - reads it "
                 "from standard input, all of it (white space at both ends is dropped, as for "
                 "every body)")
      ->required();
  app.add_option("--from", options->from, "The sender's agent id (default: $VYN, else none)")
      ->type_name("ID");
  add_whole_number(
      app, "--reply-to", options->send.reply_to, "MESSAGE",
      "Answer the message of id MESSAGE you received (recv, listen and history show its id): "
      "the answer joins its thread, and reaches a ring that waits for it",
      1, std::numeric_limits<std::int64_t>::max());
  app.add_option_function<std::string>(
         "--ttl",
         [options](const std::string& text) {
           options->send.ttl_seconds = duration_seconds(text, TTL_FORMS, 1);
         },
         "Expire the message unread after DURATION (30s, 10m, 2h, 1d): it is then never shown")
      ->type_name("DURATION");
  return [options](const Context& context) {
    const std::string from = options->from.value_or(context.invocation().agent_id.value_or(""));
    auto body = body_argument(joined_words(options->body));
    if (!body) return report(body.error());
    auto result = send_checked(context.home(), options->target, from, *body, options->send);
    if (!result) return report(result.error());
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
          "0 sent or queued; 1 no perch for the target, or an empty message; 2 a usage error, or "
          "the message could be neither delivered nor queued.",
          "$ vyn send bob \"the build is green\"\n$ git log -1 | vyn send bob -\n"
          "$ vyn send bob \"yes, merged\" --reply-to 31\n$ vyn send bob \"lunch?\" --ttl 30m\n"};
}

}  // namespace vyn::cli
