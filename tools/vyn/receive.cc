#include "receive.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "common/message.h"
#include "common/outcomes.h"
#include "vyn/listen.h"
#include "vyn/recv.h"
#include "vyn/ring.h"
#include "vyn/whoami.h"

namespace vyn::cli {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_PROBLEM = 1;
constexpr int EXIT_USAGE = 2;

int fail(const std::string& message, int status = EXIT_USAGE) {
  std::cerr << "vyn: " << message << '\n';
  std::cerr.flush();
  return status;
}

void notice(const std::string& text) {
  std::cerr << "vyn: " << text << '\n';
  std::cerr.flush();
}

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
std::string render_message(const Message& message) {
  std::string out = utc_time(message.created_at) + "  " +
                    (message.from.empty() ? std::string("(no sender)") : message.from) + ": ";
  for (char c : message.body) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out + "\n";
}

void show(const ReceiveOptions& options, const Message& message) {
  std::cout << (options.json ? serialize(message) + "\n" : render_message(message));
  std::cout.flush();
}

// The agent given on the command line, else $VYN.
std::optional<std::string> agent_id(const ReceiveOptions& options) {
  if (!options.id.empty()) return options.id;
  return own_agent_id();
}

void report_exec(const ExecReport& report, const Message& message) {
  const std::string which = "message " + std::to_string(message.id);
  if (report.failure) return notice("--exec could not run for " + which + ": " + *report.failure);
  if (report.timed_out) notice("--exec was killed after 30 s for " + which);
  else if (report.exit_code != 0) {
    notice("--exec exited with " + std::to_string(report.exit_code) + " for " + which);
  }
  if (!report.sent) return;
  if (!*report.sent) return notice("could not send the reply to " + message.from + ": " + report.sent->error());
  const SendOutcome& sent = **report.sent;
  if (sent.status == SendStatus::NoPerch) {
    notice("reply not sent: " + message.from + " has no perch");
  }
}

int run_listen(const ReceiveOptions& options) {
  auto id = agent_id(options);
  if (!id) return fail("no agent id: give ID or set VYN");
  catch_shutdown_requests();
  const Home home = Home::locate();
  auto listener = Listener::start(home, *id);
  if (!listener) return fail(listener.error());
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout_secs) deadline = start + std::chrono::seconds(*options.timeout_secs);
  notice("listening as " + *id + " on " + listener->address());

  std::size_t shown = 0;
  auto ran = listener->run(
      [&](const Message& message) {
        show(options, message);
        ++shown;
        if (options.exec) report_exec(answer_with_command(home, *id, *options.exec, message), message);
        return !options.once;
      },
      deadline);
  listener->close();
  notice(*id + " stopped listening");
  if (!ran) return fail(ran.error());
  return options.timeout_secs && shown == 0 ? EXIT_PROBLEM : EXIT_OK;
}

int run_recv(const ReceiveOptions& options) {
  auto id = agent_id(options);
  if (!id) return fail("no agent id: give ID or set VYN");
  RecvOptions recv{options.max ? std::optional<std::int64_t>(*options.max) : std::nullopt,
                   options.peek};
  auto shown = recv_messages(*id, recv, [&](const Message& message) { show(options, message); });
  if (!shown) {
    return fail(shown.error().message,
                shown.error().kind == RecvError::Kind::NoPerch ? EXIT_PROBLEM : EXIT_USAGE);
  }
  return *shown > 0 ? EXIT_OK : EXIT_PROBLEM;
}

std::string render_ring(const RingOutcome& outcome) {
  switch (outcome.status) {
    case RingStatus::SentAndReplied:
      return *outcome.reply + "\n";
    case RingStatus::Queued:
      return "queued for " + outcome.target + " (not listening); no reply yet\n";
    case RingStatus::NoPerch:
      return "no perch for " + outcome.target + ", nothing sent\n";
    case RingStatus::EmptyMessage:
      return "empty message, nothing sent to " + outcome.target + "\n";
  }
  return outcome.target + "\n";
}

int run_ring(const ReceiveOptions& options) {
  std::string from = options.from ? *options.from : own_agent_id().value_or("");
  auto outcome = ring_result(options.target, from, options.body,
                             std::chrono::seconds(options.wait_secs));
  if (!outcome) {
    return fail(outcome.error().message,
                outcome.error().kind == RingError::Kind::NoReply ? EXIT_PROBLEM : EXIT_USAGE);
  }
  std::cout << (options.json ? serialize(*outcome) + "\n" : render_ring(*outcome));
  std::cout.flush();
  bool answered = outcome->status == RingStatus::SentAndReplied ||
                  outcome->status == RingStatus::Queued;
  return answered ? EXIT_OK : EXIT_PROBLEM;
}

int run_whoami(const ReceiveOptions& options) {
  auto outcome = whoami_result();
  if (!outcome) return fail(outcome.error());
  if (options.json) {
    std::cout << serialize(*outcome) << '\n';
  } else {
    std::cout << outcome->vyn_id << (outcome->is_live ? " (live)" : " (not live)") << '\n';
  }
  std::cout.flush();
  return EXIT_OK;
}

}  // namespace

ReceiveCommands add_receive_commands(CLI::App& app) {
  ReceiveCommands commands;
  commands.options = std::make_shared<ReceiveOptions>();
  ReceiveOptions& o = *commands.options;

  auto* listen = app.add_subcommand("listen", "Listen as an agent and show the messages it receives");
  listen->add_option("ID", o.id, "The agent to listen as (default: $VYN)");
  listen->add_flag("--json", o.json, "One line of JSON per message");
  listen->add_flag("--once", o.once, "Exit after the first message");
  listen->add_option("--timeout", o.timeout_secs,
                     "Stop after SECS; exit 1 when no message came")
      ->check(CLI::NonNegativeNumber);
  listen->add_option("--exec", o.exec,
                     "Run CMD for each message (body on stdin, VYN_FROM, VYN_MESSAGE_ID set); "
                     "its output is sent back as the reply");
  commands.listen = listen;

  auto* recv = app.add_subcommand("recv", "Take an agent's pending messages without listening");
  recv->add_option("ID", o.id, "The agent (default: $VYN)");
  recv->add_option("--max", o.max, "At most N messages")->check(CLI::NonNegativeNumber);
  recv->add_flag("--peek", o.peek, "Show them but leave them pending");
  recv->add_flag("--json", o.json, "One line of JSON per message");
  commands.recv = recv;

  auto* ring = app.add_subcommand("ring", "Send a message and wait for the reply");
  ring->add_option("TARGET", o.target, "The agent to ring")->required();
  ring->add_option("BODY", o.body, "The message text")->required();
  ring->add_option("--from", o.from, "The sender's agent id (default: $VYN)");
  ring->add_option("--timeout", o.wait_secs, "Wait at most SECS for the reply (default: 60)")
      ->check(CLI::NonNegativeNumber);
  ring->add_flag("--json", o.json, "Print the outcome as one line of JSON");
  commands.ring = ring;

  auto* whoami = app.add_subcommand("whoami", "Show this agent's id ($VYN) and whether it is live");
  whoami->add_flag("--json", o.json, "Print the outcome as one line of JSON");
  commands.whoami = whoami;
  return commands;
}

std::optional<int> run_receive_command(const ReceiveCommands& commands) {
  const ReceiveOptions& options = *commands.options;
  if (commands.listen->parsed()) return run_listen(options);
  if (commands.recv->parsed()) return run_recv(options);
  if (commands.ring->parsed()) return run_ring(options);
  if (commands.whoami->parsed()) return run_whoami(options);
  return std::nullopt;
}

}  // namespace vyn::cli
