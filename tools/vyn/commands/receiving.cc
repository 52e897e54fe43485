/*
 * Small helpers that turn parsed options and received messages into what the receiving commands
 * need, with messages going to standard output and everything else to standard error.
 */
#include "commands/receiving.h"

#include "common/history.h"
#include "help.h"
#include "output.h"
#include "render.h"
#include "vyn/display.h"

namespace vyn::cli {

int fail(const std::string& message) {
  print_error(message);
  return EXIT_USAGE;
}

void notice(const std::string& text) { print_error(text); }

bool show(const Context& context, std::string_view reader_id, const Message& message) {
  if (context.json) {
    write_out(serialize(message));  // the line feed apart: a copy of a long body fewer
    write_out("\n");
  } else {
    write_out(render_message(message, message_notes(context.home(), reader_id, message)));
  }
  // Flushed for each message, so a program reading a pipe gets it at once and output_ok can tell
  // that the reader has gone.
  flush_out();
  return output_ok();
}

std::optional<std::string> agent_id(const std::string& given, const Context& context) {
  // An empty string counts as not given; the result is empty when the environment names no agent
  // either.
  if (!given.empty()) return given;
  return context.invocation().agent_id;
}

void add_retention(CLI::App& app, std::optional<std::chrono::seconds>& retention) {
  // The callback keeps a reference, so retention must outlive the parsing; callers pass a field of
  // their shared options.
  app.add_option_function<std::string>(
         "--retention",
         [&retention](const std::string& text) {
           // Days become seconds here: 2 is stored as 172800 s.
           retention = std::chrono::days(whole_number("--retention", text, 1, MAX_RETENTION_DAYS));
         },
         "Keep delivered messages in the history for DAYS (default: settings.json, else 30)")
      ->type_name("DAYS");
}

}  // namespace vyn::cli
