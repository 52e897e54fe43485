// `vyn history`: the delivered messages of an agent, in recv's formats, and what it sent, with
// what became of each.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command.h"
#include "commands/receiving.h"
#include "commands/table.h"
#include "help.h"
#include "output.h"
#include "render.h"
#include "vyn/console.h"
#include "vyn/display.h"
#include "vyn/history.h"

namespace vyn::cli {
namespace {

// Turns the command's filters into one query on an agent's stored messages and prints the matches
// one by one. Parsing fills HistoryArgs, which the runner shares; run_history then settles the
// agent, the start time and the thread, in that order, before it asks for the conversation. Each
// entry is either sent or received, and that decides its format.
constexpr const char* DURATION_FORMS = "--since takes a duration such as 90s, 30m, 2h or 7d";

// An empty optional means that the filter was not given, which differs from a given value such as
// a limit of 0.
struct HistoryArgs {
  std::string id;
  std::optional<std::string> from;
  std::optional<std::string> grep;
  std::optional<std::int64_t> since_secs;
  std::optional<std::int64_t> limit;
  std::optional<std::string> with;
  std::optional<std::string> thread;
};

int run_history(const HistoryArgs& options, const Context& context) {
  auto id = agent_id(options.id, context);
  if (!id) return fail("no agent id: give ID or set VYN");
  // Filled by position, so these values must stay in the order of HistoryQuery's fields. The start
  // time and the thread are set below, only when asked for.
  HistoryQuery query{options.from, options.grep, std::nullopt, options.limit};
  if (options.since_secs) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A duration reaching back past the epoch gives 0 instead of a negative time. With now at
    // 1000000, 2h (7200 seconds) gives 992800.
    query.since = now > *options.since_secs ? now - *options.since_secs : 0;
  }
  if (options.thread) {
    // The thread is looked up for this agent, so it needs the id settled above; a failed lookup
    // ends the command before anything is printed.
    auto thread = thread_named(context.home(), *id, *options.thread);
    if (!thread) return report(thread.error());
    query.thread = *thread;
  }
  auto shown = conversation(context.home(), *id, {query, options.with});
  if (!shown) return report(shown.error());
  for (const auto& entry : *shown) {
    // One JSON object per line, not an array. In a sent entry, bytes that are not valid UTF-8 are
    // replaced, since dump would otherwise throw on them.
    if (context.json) {
      // A received message keeps the line recv --json prints.
      write_out(entry.sent ? history_entry_json(entry).dump(
                                 -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                                 "\n"
                           : serialize(entry.message) + "\n");
    } else {
      // Notes are made from the reading agent's side, so an entry it sent gets none.
      const auto notes = entry.sent ? std::vector<std::string>{}
                                    : message_notes(context.home(), *id, entry.message);
      write_out(render_history_entry(entry, notes));
    }
  }
  // No match prints nothing and is told by the status alone, so a script can test for it.
  return shown->empty() ? EXIT_PROBLEM : EXIT_OK;
}

Runner setup_history(CLI::App& app) {
  auto options = std::make_shared<HistoryArgs>();
  app.add_option("ID", options->id, "The agent (default: $VYN)");
  app.add_option("--from", options->from, "Only the messages from SENDER")->type_name("SENDER");
  app.add_option("--grep", options->grep, "Only the messages whose body holds TEXT, in any case")
      ->type_name("TEXT");
  // Converted while the arguments are parsed, so run_history only ever sees whole seconds.
  app.add_option_function<std::string>(
         "--since",
         [options](const std::string& text) {
           options->since_secs = duration_seconds(text, DURATION_FORMS);
         },
         "Only the messages of the last DURATION (90s, 30m, 2h, 7d)")
      ->type_name("DURATION");
  add_whole_number(app, "--limit", options->limit, "N", "Only the newest N", 0,
                   std::numeric_limits<std::int64_t>::max());
  app.add_option("--with", options->with, "Only the messages exchanged with PEER, both directions")
      ->type_name("PEER");
  app.add_option("--thread", options->thread,
                 "One conversation, both directions: the thread of the message of id MESSAGE "
                 "you received (or a thread's 24 hex digits)")
      ->type_name("MESSAGE");
  return [options](const Context& context) { return run_history(*options, context); };
}

}  // namespace

Command history_command() {
  return {"history",
          "Show an agent's delivered messages again and what it sent, newest last",
          true,
          setup_history,
          "0 messages shown; 1 none matched, or no perch for the agent; 2 a usage error, or the "
          "history could not be read.",
          "$ vyn history --grep review\n$ vyn history bob --from alice --since 2h\n"
          "$ vyn history --thread 31\n"};
}

}  // namespace vyn::cli
