#include "receive.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/message.h"
#include "common/outcomes.h"
#include "output.h"
#include "vyn/display.h"
#include "vyn/listen.h"
#include "vyn/recv.h"
#include "vyn/ring.h"
#include "vyn/whoami.h"

namespace vyn::cli {
namespace {

int fail(const std::string& message, int status = EXIT_USAGE) {
  print_error(message);
  return status;
}

void notice(const std::string& text) { print_error(text); }

// "2026-03-13 09:05:00Z" for seconds since the Unix epoch.
std::string utc_time(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// One line per message: time, sender, body; the further lines of a body indented under it.
// Control characters in the sender and the body are shown escaped.
std::string render_message(const Message& message) {
  std::string out =
      utc_time(message.created_at) + "  " +
      (message.from.empty() ? std::string("(no sender)") : terminal_safe(message.from)) + ": ";
  std::string_view rest = message.body;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
    out += terminal_safe(rest.substr(0, end)) + "\n    ";
    rest.remove_prefix(end + 1);
  }
  return out + terminal_safe(rest) + "\n";
}

// Shows one message at once; false when standard output can no longer be written.
bool show(const Context& context, const Message& message) {
  write_out(context.json ? serialize(message) + "\n" : render_message(message));
  flush_out();
  return output_ok();
}

// The agent given on the command line, else $VYN.
std::optional<std::string> agent_id(const std::string& given) {
  if (!given.empty()) return given;
  return own_agent_id();
}

// Says what went wrong with an --exec command, if anything; true when it ran to a clean end.
bool report_exec(const ExecReport& report, const Message& message) {
  const std::string which = "message " + std::to_string(message.id);
  if (report.failure) {
    notice("--exec could not run for " + which + ": " + *report.failure);
    return false;
  }
  if (report.cancelled) return false;
  bool clean = false;
  if (report.timed_out) {
    notice("--exec was killed after 30 s for " + which + "; no reply sent");
  } else if (report.output_too_large) {
    notice("--exec printed more than 1 MiB for " + which + " and was killed; no reply sent");
  } else if (report.exit_code != 0) {
    notice("--exec exited with " + std::to_string(report.exit_code) + " for " + which +
           "; no reply sent");
  } else {
    clean = true;
  }
  if (!report.sent) return clean;
  if (!*report.sent) {
    notice("could not send the reply to " + message.from + ": " + report.sent->error());
  } else if ((*report.sent)->status == SendStatus::NoPerch) {
    notice("reply not sent: " + message.from + " has no perch");
  }
  return clean;
}

struct ListenArgs {
  std::string id;
  bool once = false;
  std::optional<int> timeout_secs;
  std::optional<std::string> exec;
};

int run_listen(const ListenArgs& options, const Context& context) {
  auto id = agent_id(options.id);
  if (!id) return fail("no agent id: give ID or set VYN");
  catch_shutdown_requests();
  const Home home = Home::locate();
  auto listener = Listener::start(home, *id);
  if (!listener) return fail(listener.error());
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout_secs) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*options.timeout_secs);
  }
  notice("listening as " + *id + " on " + listener->address());

  std::size_t shown = 0;
  bool exec_failed = false;
  auto ran = listener->run(
      [&](const Message& message) {
        if (!show(context, message)) return false;  // nobody left to show messages to
        if (options.exec) {
          ExecReport report = answer_with_command(home, *id, *options.exec, message);
          // Stopped half-way by a request to end: the message stays for the next reader.
          if (report.cancelled) return false;
          if (!report_exec(report, message)) exec_failed = true;
        }
        ++shown;
        if (options.once) listener->stop();
        return true;
      },
      deadline);
  listener->close();
  notice(*id + " stopped listening");
  if (!ran) return fail(ran.error());
  if (options.once && exec_failed) return EXIT_PROBLEM;
  return options.timeout_secs && shown == 0 ? EXIT_PROBLEM : EXIT_OK;
}

Runner setup_listen(CLI::App& app) {
  auto options = std::make_shared<ListenArgs>();
  app.add_option("ID", options->id, "The agent to listen as (default: $VYN)");
  app.add_flag("--once", options->once, "Exit after the first message");
  app.add_option("--timeout", options->timeout_secs, "Stop after SECS; exit 1 when no message came")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--exec", options->exec,
                 "Run CMD for each message (body on stdin, VYN_FROM, VYN_MESSAGE_ID set); its "
                 "output is sent back as the reply");
  return [options](const Context& context) { return run_listen(*options, context); };
}

struct RecvArgs {
  std::string id;
  std::optional<long long> max;
  bool peek = false;
};

Runner setup_recv(CLI::App& app) {
  auto options = std::make_shared<RecvArgs>();
  app.add_option("ID", options->id, "The agent (default: $VYN)");
  app.add_option("--max", options->max, "At most N messages")->check(CLI::NonNegativeNumber);
  app.add_flag("--peek", options->peek, "Show them but leave them pending");
  return [options](const Context& context) {
    auto id = agent_id(options->id);
    if (!id) return fail("no agent id: give ID or set VYN");
    RecvOptions recv{options->max ? std::optional<std::int64_t>(*options->max) : std::nullopt,
                     options->peek};
    auto shown =
        recv_messages(*id, recv, [&](const Message& message) { return show(context, message); });
    if (!shown) {
      const auto kind = shown.error().kind;
      const bool problem = kind == RecvError::Kind::NoPerch || kind == RecvError::Kind::Busy;
      return fail(shown.error().message, problem ? EXIT_PROBLEM : EXIT_USAGE);
    }
    return *shown > 0 ? EXIT_OK : EXIT_PROBLEM;
  };
}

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
  int wait_secs = 60;
};

Runner setup_ring(CLI::App& app) {
  auto options = std::make_shared<RingArgs>();
  app.add_option("TARGET", options->target, "The agent to ring")->required();
  app.add_option("BODY", options->body, "The message text; - reads it from standard input")
      ->required();
  app.add_option("--from", options->from, "The sender's agent id (default: $VYN)");
  app.add_option("--timeout", options->wait_secs, "Wait at most SECS for the reply (default: 60)")
      ->check(CLI::NonNegativeNumber);
  return [options](const Context& context) {
    std::string from = options->from ? *options->from : own_agent_id().value_or("");
    auto outcome = ring_result(options->target, from, body_argument(options->body),
                               std::chrono::seconds(options->wait_secs));
    if (!outcome) {
      return fail(outcome.error().message,
                  outcome.error().kind == RingError::Kind::NoReply ? EXIT_PROBLEM : EXIT_USAGE);
    }
    bool answered =
        outcome->status == RingStatus::SentAndReplied || outcome->status == RingStatus::Queued;
    return print(context, serialize(*outcome), render_ring(*outcome),
                 answered ? EXIT_OK : EXIT_PROBLEM);
  };
}

Runner setup_whoami(CLI::App&) {
  return [](const Context& context) {
    auto outcome = whoami_result();
    if (!outcome) return fail(outcome.error());
    return print(
        context, serialize(*outcome),
        terminal_safe(outcome->vyn_id) + (outcome->is_live ? " (live)\n" : " (not live)\n"),
        EXIT_OK);
  };
}

}  // namespace

std::vector<Command> receive_commands() {
  return {
      {"listen", "Listen as an agent and show the messages it receives", true, setup_listen},
      {"recv", "Take an agent's pending messages without listening", true, setup_recv},
      {"ring", "Send a message and wait for the reply", true, setup_ring},
      {"whoami", "Show this agent's id ($VYN) and whether it is live", true, setup_whoami},
  };
}

}  // namespace vyn::cli
