// send, list, stop, doctor and home: each set up by its own function, which declares its
// options and returns the function that runs it.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "command.h"
#include "common/perch_path.h"
#include "output.h"
#include "render.h"
#include "vyn/console.h"
#include "vyn/display.h"
#include "vyn/doctor/doctor.h"
#include "vyn/list.h"
#include "vyn/send.h"
#include "vyn/stop.h"
#include "vyn/whoami.h"

namespace vyn::cli {

namespace {

struct SendArgs {
  std::string target;
  std::string body;
  std::optional<std::string> from;
};

Runner setup_send(CLI::App& app) {
  // The parser writes into these fields after this function has returned, so they live on the
  // heap, shared with the runner that reads them. The other setup functions with options do the
  // same.
  auto options = std::make_shared<SendArgs>();
  app.add_option("TARGET", options->target, "The agent to send to")->required();
  app.add_option("BODY", options->body,
                 "The message text; - reads it from standard input, all of it (white space at "
                 "both ends is dropped, as for every body)")
      ->required();
  app.add_option("--from", options->from, "The sender's agent id (default: $VYN, else none)")
      ->type_name("ID");
  return [options](const Context& context) {
    // Checked first, so that a bad id is refused before the environment is read or standard input
    // is consumed.
    if (!is_valid_perch_id(options->target)) {
      print_error(invalid_agent_id_message(options->target));
      return EXIT_USAGE;
    }
    const std::string from =
        options->from.value_or(context.invocation().agent_id.value_or(""));
    // For "-" the body is read to the end of standard input before the send starts.
    auto result = send_result(context.home(), options->target, from, body_argument(options->body));
    if (!result) return report(result.error());
    // A queued message counts as delivered for the exit status. Any other status is an answer too,
    // so it is printed in the normal way and only the status becomes EXIT_PROBLEM.
    bool delivered = result->status == SendStatus::Sent || result->status == SendStatus::Queued;
    return print(context, serialize(*result), render_send(*result),
                 delivered ? EXIT_OK : EXIT_PROBLEM);
  };
}

struct ListArgs {
  bool online_only = false;
  bool live_only = false;
  bool include_vethra = false;
};

Runner setup_list(CLI::App& app) {
  auto options = std::make_shared<ListArgs>();
  app.add_flag("--online-only", options->online_only, "Leave out offline agents");
  app.add_flag("--live-only", options->live_only, "Only agents in the live state");
  app.add_flag("--include-vethra", options->include_vethra, "Also list vethra perches");
  return [options](const Context& context) {
    // With --json the terminal is not even consulted, and no progress is shown.
    ProgressLine progress("listing perches", !context.json && context.terminal().progress);
    auto outcome = list_result(context.home(), options->online_only, options->live_only,
                               options->include_vethra, progress.callback());
    // The progress line has to go before the result is printed, or the two would share a line on a
    // terminal.
    progress.clear();
    return print(context, serialize(outcome), render_list(outcome), EXIT_OK);
  };
}

struct StopArgs {
  std::optional<std::string> id;
  bool all = false;
  bool dry_run = false;
};

Runner setup_stop(CLI::App& app) {
  auto options = std::make_shared<StopArgs>();
  app.add_option("ID", options->id, "The agent to stop");
  app.add_flag("--all", options->all, "Stop every agent that has a perch");
  app.add_flag("--dry-run", options->dry_run,
               "Show what would be terminated and removed, and change nothing");
  return [options](const Context& context) {
    // The parser accepts both together, so the conflict is caught here, before anything is looked
    // up. With neither, `id` stays empty and goes to stop_plan like that.
    if (options->id && options->all) {
      throw UsageError("stop takes an ID or --all, not both (got ID '" + *options->id + "')");
    }
    // A view into options->id, valid for the whole run because the runner holds the shared
    // options.
    std::optional<std::string_view> id;
    if (options->id) id = *options->id;
    // A single stop looks first, so that it can say when there was nothing to stop.
    std::optional<StopPlan> before;
    // The plan is made for every dry run and for a single stop. "stop a1" plans, stops and then
    // renders with both; "stop --all" goes straight to stopping and renders with a null plan.
    if (options->dry_run || !options->all) {
      auto plan = stop_plan(context.home(), id, options->all);
      if (!plan) return report(plan.error());
      // Returning here, ahead of stop_result, is what keeps a dry run from changing anything.
      if (options->dry_run) {
        return print(context, serialize(*plan), render_stop_plan(*plan), EXIT_OK);
      }
      before = std::move(*plan);
    }
    // The plan is not handed over: stop_result works from the home and the id again, so `before`
    // serves only the wording of the report.
    auto result = stop_result(context.home(), id, options->all);
    if (!result) return report(result.error());
    return print(context, serialize(*result), render_stop(*result, before ? &*before : nullptr),
                 EXIT_OK);
  };
}

struct DoctorArgs {
  bool fix = false;
  bool problems = false;
};

Runner setup_doctor(CLI::App& app) {
  auto options = std::make_shared<DoctorArgs>();
  app.add_flag("--fix", options->fix, "Repair what can be repaired");
  app.add_flag("--problems,--quiet", options->problems,
               "Show only the warn and fail rows, and the summary (--json keeps every row)");
  return [options](const Context& context) {
    ProgressLine progress("checking", !context.json && context.terminal().progress);
    auto outcome = doctor_result(context.home(), options->fix, progress.callback());
    // Cleared before the notices, which are written ahead of the report.
    progress.clear();
    // Notices are written with --json as well, so their colour does not depend on it, unlike that
    // of the report.
    const bool notice_colour = context.terminal().notice_colour;
    for (const auto& notice : outcome.notices) write_notice(notice, notice_colour);
    bool colour = !context.json && context.terminal().colour;
    // Only failed checks affect the exit status: three warnings and no failure still give EXIT_OK.
    // Hiding rows with --problems changes the readable report but neither the JSON nor the status.
    return print(context, serialize(outcome),
                 render_doctor(outcome, options->fix, colour, options->problems),
                 outcome.fail_count > 0 ? EXIT_PROBLEM : EXIT_OK);
  };
}

// Takes no options and writes the path directly, since this command has no JSON form for print to
// choose.
Runner setup_home(CLI::App&) {
  return [](const Context& context) {
    write_out(suite_home_text(context.home()) + "\n");
    return EXIT_OK;
  };
}

}  // namespace

// BODY "-": the body is all of standard input, as read; send trims white space at both ends,
// as it does for every body, so the line feed that ends a piped text goes.
std::string body_argument(const std::string& body) {
  if (body != "-") return body;
  auto input = read_standard_input();
  if (!input) throw std::runtime_error(input.error());
  return *input;
}

// The setup functions are only stored here and run when a command's parser is built. No entry sets
// run_words, so the arguments of all these commands go through the parser.
std::vector<Command> core_commands() {
  return {
      {"send", "Send a message to an agent", true, setup_send,
       "0 sent or queued; 1 no perch for the target, or an empty message; 2 a usage error, or "
       "the message could be neither delivered nor queued."},
      {"list", "List the agents that have perches", true, setup_list,
       "0 listed; 2 a usage error, or the home could not be read."},
      {"stop", "Stop one agent, or all of them", true, setup_stop,
       "0 done (also when there was nothing to stop); 2 a usage error, or the stop failed."},
      {"doctor", "Check the health of the vyn home", true, setup_doctor,
       "0 no check failed; 1 a check failed; 2 a usage error."},
      {"home", "Print where the suite home is", false, setup_home,
       "0 printed; 2 a usage error, or no base for the home is set."},
  };
}

int print(const Context& context, const std::string& json, const std::string& human, int status) {
  write_out(context.json ? json + "\n" : human);
  return status;
}

}  // namespace vyn::cli
