// `vyn listen [ID]`: listens as an agent and shows each message it receives; with --exec, a
// command answers each one.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "commands/receiving.h"
#include "commands/table.h"
#include "help.h"
#include "vyn/listen.h"
#include "vyn/remote.h"

namespace vyn::cli {
namespace {

// Says what went wrong with an --exec command, if anything; true when it ran to a clean end.
bool report_exec(const ExecReport& report, const Message& message) {
  const std::string which = "message " + std::to_string(message.id);
  // The command did not run at all, so there is neither an exit status nor a reply to look at.
  if (report.failure) {
    notice("--exec could not run for " + which + ": " + *report.failure);
    return false;
  }
  if (report.cancelled) return false;
  // The branches below exclude one another and the first match wins: a command killed at the time
  // limit is reported as timed out, whatever its exit code says.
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
  // An empty sent means there is no reply to report on. Otherwise it holds either the error of the
  // send or its outcome, and the two tests below take them in that order.
  if (!report.sent) return clean;
  if (!*report.sent) {
    notice("could not send the reply to " + message.from + ": " + report.sent->error().message);
  } else if ((*report.sent)->status == SendStatus::NoPerch) {
    notice("reply not sent: " + message.from + " has no perch");
  }
  // A reply that could not be sent gets its notice above but does not change the result, which
  // speaks of the command alone.
  return clean;
}

// An empty optional means that the option was not given: no timeout_secs is no deadline, no exec
// is showing without answering.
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
  // Done before a message is taken or the listener starts, so that a request to end is already
  // handled when a command runs.
  catch_shutdown_requests();
  const Home& home = context.home();
  std::size_t shown = 0;
  bool exec_failed = false;
  bool stop_after = false;  // the message shown was the only one wanted
  // Both ways of receiving below, take_waiting and the listener, hand their messages to this one
  // function. It shows first and runs the command second, so a message that cannot be shown is not
  // answered either.
  auto show_one = [&](const Message& message) {
    if (!show(context, *id, message)) return false;  // nobody left to show messages to
    if (options.exec) {
      ExecReport report = answer_with_command(home, *id, *options.exec, message);
      // Stopped half-way by a request to end: the message stays for the next reader.
      if (report.cancelled) return false;
      // A command that failed still counts as an answer to its message: the failure is remembered
      // for the exit status and the function goes on to return true.
      if (!report_exec(report, message)) exec_failed = true;
    }
    // Counted after the command, so a message whose command was cancelled does not count as shown.
    ++shown;
    stop_after = options.once;
    return true;
  };
  // A failed command matters to the exit status only with --once: a long-running listener that saw
  // one fail still ends with EXIT_OK. With --timeout 5 and no message shown the result is
  // EXIT_PROBLEM; with no timeout, ending without a message is fine.
  auto ending = [&] {
    if (options.once && exec_failed) return EXIT_PROBLEM;
    return options.timeout_secs && shown == 0 ? EXIT_PROBLEM : EXIT_OK;
  };
  if (options.once) {
    // A message already waiting is taken without becoming live.
    auto taken = take_waiting(context.invocation(), *id, show_one, options.retention);
    if (!taken) return report(taken.error());
    // A true value means the one message wanted is dealt with. On false the command goes on and
    // listens for it.
    if (*taken) return ending();
  }
  auto listener = Listener::start(context.invocation(), *id);
  if (!listener) return report(listener.error());
  start_bridge_on_demand(home);
  // Set before run, so that it holds from the first message received.
  if (options.retention) listener->keep_history_for(*options.retention);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout_secs) {
    // Counted from here, after the listener has started, and on the steady clock, so a change of
    // the system time neither shortens nor lengthens the wait.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*options.timeout_secs);
  }
  notice("listening as " + *id + " on " + listener->address());

  auto ran = listener->run(
      [&](const Message& message) {
        // show_one must come first, because it is what sets stop_after.
        if (!show_one(message)) return false;
        if (stop_after) listener->stop();
        return true;
      },
      deadline);
  // Closed before the result of run is looked at, so the error path closes the listener too.
  listener->close();
  notice(*id + " stopped listening");
  if (!ran) return report(ran.error());
  return ending();
}

Runner setup_listen(CLI::App& app) {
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

}  // namespace

Command listen_command() {
  return {"listen",
          "Listen as an agent and show the messages it receives",
          true,
          setup_listen,
          "0 stopped listening (Ctrl-C, --once after its message); 1 --timeout passed with no "
          "message; 2 a usage error, or the listener could not start or read its spool.",
          "$ VYN=alice vyn listen\n$ vyn listen alice --exec 'echo \"on it: $(cat)\"'\n"};
}

}  // namespace vyn::cli
