/*
 * Four commands share one shape: a setup function binds options to a shared struct and returns a
 * Runner, which later reads that struct, calls the library and turns the result into text and an
 * exit code. Messages that listen and recv obtain pass through show(), whose false return tells
 * the library's loop that standard output is gone. Library errors go to report(), while outcomes
 * such as no perch are ordinary results with their own exit code. In listen, an --exec command's
 * report affects the exit code only together with --once.
 */
#include "receive.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/history.h"
#include "common/message.h"
#include "common/outcomes.h"
#include "help.h"
#include "output.h"
#include "vyn/display.h"
#include "vyn/listen.h"
#include "vyn/recv.h"
#include "vyn/ring.h"
#include "vyn/whoami.h"

namespace vyn::cli {
namespace {

// Returns the exit code as well as printing, so that a runner can leave with a single return
// statement.
int fail(const std::string& message) {
  print_error(message);
  return EXIT_USAGE;
}

// Kept apart from fail() because a notice does not end the command. It goes the way errors go,
// which leaves standard output to the messages alone.
void notice(const std::string& text) { print_error(text); }


}  // namespace

// The body is split at its line feeds before each piece is escaped, so the breaks stay real
// breaks. A body of "a\nb" gives "a" after the sender and then "b" behind four spaces; a body that
// ends in a line feed gives a last line of four spaces only.
std::string render_message(const Message& message) {
  std::string out =
      shown_time(message.created_at) + "  " +
      (message.from.empty() ? std::string("(no sender)") : terminal_safe(message.from)) + ": ";
  std::string_view rest = message.body;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
    out += terminal_safe(rest.substr(0, end)) + "\n    ";
    // Drops the line feed along with the line. If it stayed, the next find would return 0 for
    // ever.
    rest.remove_prefix(end + 1);
  }
  return out + terminal_safe(rest) + "\n";
}

namespace {

// Shows one message at once; false when standard output can no longer be written.
bool show(const Context& context, const Message& message) {
  // Flushing per message lets a reader on a pipe see it while the command keeps running. It also
  // brings out a failure that buffering would hide, so that output_ok() answers for this message
  // too.
  write_out(context.json ? serialize(message) + "\n" : render_message(message));
  flush_out();
  return output_ok();
}

// The agent given on the command line, else $VYN.
std::optional<std::string> agent_id(const std::string& given, const Context& context) {
  // An empty string means that no ID was given. The result is empty when $VYN gives none either,
  // and callers must check that before using it.
  if (!given.empty()) return given;
  return context.invocation().agent_id;
}

// Says what went wrong with an --exec command, if anything; true when it ran to a clean end.
bool report_exec(const ExecReport& report, const Message& message) {
  // The cases are tested from the least to the most complete run: not started, cancelled, killed,
  // exited. The exit code is looked at only once both kinds of kill are ruled out.
  const std::string which = "message " + std::to_string(message.id);
  if (report.failure) {
    notice("--exec could not run for " + which + ": " + *report.failure);
    return false;
  }
  // A cancelled command gets no notice. run_listen tests for this before calling, so its messages
  // never get this far.
  if (report.cancelled) return false;
  bool clean = false;
  if (report.timed_out) {
    notice("--exec was killed after " + std::to_string(EXEC_LIMIT.count()) + " s for " + which +
           "; no reply sent");
  } else if (report.output_too_large) {
    notice("--exec printed more than 1 MiB for " + which + " and was killed; no reply sent");
  } else if (report.exit_code != 0) {
    notice("--exec exited with " + std::to_string(report.exit_code) + " for " + which +
           "; no reply sent");
  } else {
    clean = true;
  }
  // The field has three states: empty when no reply was tried, an error when sending failed, or
  // the outcome of the send. A reply that could not be delivered is reported but leaves `clean`
  // alone: a command that exits 0 and whose sender has no perch still returns true.
  if (!report.sent) return clean;
  if (!*report.sent) {
    notice("could not send the reply to " + message.from + ": " + report.sent->error().message);
  } else if ((*report.sent)->status == SendStatus::NoPerch) {
    notice("reply not sent: " + message.from + " has no perch");
  }
  return clean;
}

// --retention DAYS of the readers, which prune the history as they fill it.
void add_retention(CLI::App& app, std::optional<std::chrono::seconds>& retention) {
  app.add_option_function<std::string>(
         "--retention",
         [&retention](const std::string& text) {
           // Days convert to seconds without loss, so 30 becomes 2592000. The callback writes
           // through a reference when the command line is parsed, so `retention` must still exist
           // then.
           retention = std::chrono::days(whole_number("--retention", text, 1, MAX_RETENTION_DAYS));
         },
         "Keep delivered messages in the history for DAYS (default: settings.json, else 30)")
      ->type_name("DAYS");
}

// The optional fields keep "not given" apart from every value a person can type.
struct ListenArgs {
  std::string id;
  bool once = false;
  std::optional<int> timeout_secs;
  std::optional<std::string> exec;
  std::optional<std::chrono::seconds> retention;
};

int run_listen(const ListenArgs& options, const Context& context) {
  auto id = agent_id(options.id, context);
  if (!id) return fail("no agent id: give ID or set VYN");
  // Comes before the listener starts, so that a request to end is caught from the moment there is
  // something to close.
  catch_shutdown_requests();
  const Home& home = context.home();
  auto listener = Listener::start(context.invocation(), *id);
  if (!listener) return report(listener.error());
  if (options.retention) listener->keep_history_for(*options.retention);
  // Left empty without --timeout, which gives run() no deadline. The count begins after the
  // listener has started, and the steady clock keeps a change of the system time from moving it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout_secs) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*options.timeout_secs);
  }
  notice("listening as " + *id + " on " + listener->address());

  std::size_t shown = 0;
  bool exec_failed = false;
  // The callback returns false to end the run with the message not dealt with, and true once it
  // has been. It borrows locals of this function, which is sound because run() returns before they
  // go.
  auto ran = listener->run(
      [&](const Message& message) {
        if (!show(context, message)) return false;  // nobody left to show messages to
        if (options.exec) {
          ExecReport report = answer_with_command(home, *id, *options.exec, message);
          // Stopped half-way by a request to end: the message stays for the next reader.
          if (report.cancelled) return false;
          // A failed command does not end the listening; the flag only remembers it for the exit
          // code of --once.
          if (!report_exec(report, message)) exec_failed = true;
        }
        // Counted only after the message was shown and its command was not cancelled, so `shown`
        // leaves out messages given up half-way.
        ++shown;
        // The callback still returns true after asking for the stop, because this message is
        // finished; false would give it up.
        if (options.once) listener->stop();
        return true;
      },
      deadline);
  // Closed before the result is examined, so a run that failed also closes its listener and says
  // that it stopped.
  listener->close();
  notice(*id + " stopped listening");
  if (!ran) return report(ran.error());
  // Without --once a failed command leaves the exit code alone. After that, only --timeout makes
  // zero messages a problem: --timeout 5 with none shown gives EXIT_PROBLEM, with one shown
  // EXIT_OK.
  if (options.once && exec_failed) return EXIT_PROBLEM;
  return options.timeout_secs && shown == 0 ? EXIT_PROBLEM : EXIT_OK;
}

Runner setup_listen(CLI::App& app) {
  // The options are bound by reference and filled in after this function has returned. The
  // Runner's copy of the pointer keeps them alive, so the Runner must be kept until parsing is
  // over.
  auto options = std::make_shared<ListenArgs>();
  app.add_option("ID", options->id, "The agent to listen as (default: $VYN)");
  app.add_flag("--once", options->once, "Exit after the first message");
  add_whole_number(app, "--timeout", options->timeout_secs, "SECS",
                   "Stop after SECS; exit 1 when no message came");
  app.add_option("--exec", options->exec,
                 "Run CMD for each message (body on stdin, VYN_FROM, VYN_MESSAGE_ID set); its "
                 "output is sent back as the reply")
      ->type_name("CMD");
  add_retention(app, options->retention);
  return [options](const Context& context) { return run_listen(*options, context); };
}

struct RecvArgs {
  std::string id;
  std::optional<long long> max;
  bool peek = false;
  std::optional<std::chrono::seconds> retention;
};

Runner setup_recv(CLI::App& app) {
  auto options = std::make_shared<RecvArgs>();
  app.add_option("ID", options->id, "The agent (default: $VYN)");
  add_whole_number(app, "--max", options->max, "N", "At most N messages", 0,
                   std::numeric_limits<std::int64_t>::max());
  app.add_flag("--peek", options->peek, "Show them but leave them pending");
  add_retention(app, options->retention);
  return [options](const Context& context) {
    auto id = agent_id(options->id, context);
    if (!id) return fail("no agent id: give ID or set VYN");
    // An absent --max stays empty, which is not the same as --max 0, a value the option accepts.
    // The optional is rebuilt because long long and int64_t can be distinct types; the option's
    // upper bound makes the value fit.
    RecvOptions recv{options->max ? std::optional<std::int64_t>(*options->max) : std::nullopt,
                     options->peek, options->retention};
    auto shown = recv_messages(context.home(), *id, recv,
                               [&](const Message& message) { return show(context, message); });
    if (!shown) return report(shown.error());
    return *shown > 0 ? EXIT_OK : EXIT_PROBLEM;
  };
}

// A reply is printed without any label, so a script can take it as it is; a missing one leaves an
// empty line. The return after the switch covers a status outside the four cases.
std::string render_ring(const RingOutcome& outcome) {
  const std::string target = terminal_safe(outcome.target);
  switch (outcome.status) {
    case RingStatus::SentAndReplied:
      return terminal_safe(outcome.reply.value_or("")) + "\n";
    case RingStatus::Queued:
      return "queued for " + target + " (not listening); no reply yet\n";
    case RingStatus::NoPerch:
      return "no perch for " + target + ", nothing sent\n";
    case RingStatus::EmptyMessage:
      return "empty message, nothing sent to " + target + "\n";
  }
  return target + "\n";
}

struct RingArgs {
  std::string target;
  std::string body;
  std::optional<std::string> from;
  // Starts at the library's own wait, so leaving out --timeout needs no special case, and the help
  // text prints the same constant.
  int wait_secs = static_cast<int>(RING_WAIT.count());
};

Runner setup_ring(CLI::App& app) {
  auto options = std::make_shared<RingArgs>();
  app.add_option("TARGET", options->target, "The agent to ring")->required();
  app.add_option("BODY", options->body, "The message text; - reads it from standard input")
      ->required();
  app.add_option("--from", options->from, "The sender's agent id (default: $VYN)")->type_name("ID");
  add_whole_number(app, "--timeout", options->wait_secs, "SECS",
                   "Wait at most SECS for the reply (default: " +
                       std::to_string(RING_WAIT.count()) + ")");
  return [options](const Context& context) {
    const Invocation& invocation = context.invocation();
    // --from wins over $VYN. With neither, an empty sender goes on to ring_result, whereas listen
    // and recv refuse to run without an id.
    std::string from = options->from.value_or(invocation.agent_id.value_or(""));
    auto outcome = ring_result(invocation, options->target, from, body_argument(options->body),
                               std::chrono::seconds(options->wait_secs));
    if (!outcome) return report(outcome.error());
    // Queued counts as success because the message was accepted, even though no reply has come. No
    // perch and an empty message give EXIT_PROBLEM.
    bool answered =
        outcome->status == RingStatus::SentAndReplied || outcome->status == RingStatus::Queued;
    return print(context, serialize(*outcome), render_ring(*outcome),
                 answered ? EXIT_OK : EXIT_PROBLEM);
  };
}

Runner setup_whoami(CLI::App&) {
  return [](const Context& context) {
    // The id is handed over even when it is absent, and an error comes back through report(). An
    // agent that is not live is still a successful answer.
    auto outcome = whoami_result(context.home(), context.invocation().agent_id);
    if (!outcome) return report(outcome.error());
    return print(
        context, serialize(*outcome),
        terminal_safe(outcome->vyn_id) + (outcome->is_live ? " (live)\n" : " (not live)\n"),
        EXIT_OK);
  };
}

}  // namespace

// The last text of each entry lists the exit codes, so it has to change together with what the
// runners return.
std::vector<Command> receive_commands() {
  return {
      {"listen", "Listen as an agent and show the messages it receives", true, setup_listen,
       "0 stopped listening (Ctrl-C, --once after its message); 1 --timeout passed with no "
       "message; 2 a usage error, or the listener could not start or read its spool."},
      {"recv", "Take an agent's pending messages without listening", true, setup_recv,
       "0 messages shown; 1 none pending, or no perch for the agent; 2 a usage error, or the "
       "spool could not be read."},
      {"ring", "Send a message and wait for the reply", true, setup_ring,
       "0 answered, or queued for an agent not listening; 1 no perch, an empty message, or no "
       "reply in time; 2 a usage error, or the message could not be sent."},
      {"whoami", "Show this agent's id ($VYN) and whether it is live", true, setup_whoami,
       "0 shown; 2 a usage error, or VYN is not set."},
  };
}

}  // namespace vyn::cli
