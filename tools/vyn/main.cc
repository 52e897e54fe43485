// vyn: the command-line face of the library. Each command runs one operation and prints its
// outcome, as one line of JSON with --json or as a rendering for a person otherwise.
//
// Exit status: 0 success; 1 the outcome reports a problem (a send that found no perch or an
// empty message, a doctor run with a failing check); 2 a usage error, an operation's error
// result or a fatal layout failure.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/outcomes.h"
#include "receive.h"
#include "render.h"
#include "vyn/console.h"
#include "vyn/doctor/doctor.h"
#include "vyn/list.h"
#include "vyn/send.h"
#include "vyn/stop.h"
#include "vyn/whoami.h"

#ifndef VYN_VERSION
#define VYN_VERSION "unknown"
#endif

namespace vyn::cli {

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_PROBLEM = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
  bool json = false;
  // send
  std::string target;
  std::string body;
  std::string from;
  // list
  bool online_only = false;
  bool live_only = false;
  bool include_vethra = false;
  // stop
  std::string id;
  bool all = false;
  // doctor
  bool fix = false;
};

// Prints the outcome as the command asked, and returns `status`.
template <typename Outcome, typename Render>
int print(const Options& options, const Outcome& outcome, Render render, int status) {
  if (options.json) {
    std::cout << serialize(outcome) << '\n';
  } else {
    std::cout << render(outcome);
  }
  std::cout.flush();
  return status;
}

int run_send(const Options& options) {
  auto result = send_result(options.target, options.from, options.body);
  if (!result) {
    std::cerr << result.error() << '\n';
    return EXIT_USAGE;
  }
  bool delivered = result->status == SendStatus::Sent || result->status == SendStatus::Queued;
  return print(options, *result, render_send, delivered ? EXIT_OK : EXIT_PROBLEM);
}

int run_list(const Options& options) {
  auto outcome = list_result(options.online_only, options.live_only, options.include_vethra);
  return print(options, outcome, render_list, EXIT_OK);
}

int run_stop(const Options& options, bool id_given) {
  std::optional<std::string_view> id;
  if (id_given) id = options.id;
  auto result = stop_result(id, options.all);
  if (!result) {
    std::cerr << result.error() << '\n';
    return EXIT_USAGE;
  }
  return print(options, *result, render_stop, EXIT_OK);
}

int run_doctor(const Options& options) {
  auto outcome = doctor_result(options.fix);
  bool colour = !options.json && colour_wanted();
  auto render = [&](const DoctorOutcome& value) {
    return render_doctor(value, options.fix, colour);
  };
  return print(options, outcome, render, outcome.fail_count > 0 ? EXIT_PROBLEM : EXIT_OK);
}

int run_home() {
  std::cout << suite_home_text() << '\n';
  std::cout.flush();
  return EXIT_OK;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  Options options;
  CLI::App app{"Messages between agent sessions on this machine.", "vyn"};
  app.set_version_flag("--version", std::string("vyn ") + VYN_VERSION);
  app.require_subcommand(1);

  auto* send = app.add_subcommand("send", "Send a message to an agent");
  send->add_option("TARGET", options.target, "The agent to send to")->required();
  send->add_option("BODY", options.body, "The message text")->required();
  options.from = own_agent_id().value_or("");
  send->add_option("--from", options.from, "The sender's agent id (default: $VYN, else none)");
  send->add_flag("--json", options.json, "Print the outcome as one line of JSON");

  auto* list = app.add_subcommand("list", "List the agents that have perches");
  list->add_flag("--online-only", options.online_only, "Leave out offline agents");
  list->add_flag("--live-only", options.live_only, "Only agents in the live state");
  list->add_flag("--include-vethra", options.include_vethra, "Also list vethra perches");
  list->add_flag("--json", options.json, "Print the outcome as one line of JSON");

  auto* stop = app.add_subcommand("stop", "Stop one agent, or all of them");
  auto* stop_id = stop->add_option("ID", options.id, "The agent to stop");
  stop->add_flag("--all", options.all, "Stop every agent that has a perch");
  stop->add_flag("--json", options.json, "Print the outcome as one line of JSON");

  auto* home = app.add_subcommand("home", "Print where the suite home is");

  auto* doctor = app.add_subcommand("doctor", "Check the health of the vyn home");
  doctor->add_flag("--fix", options.fix, "Repair what can be repaired");
  doctor->add_flag("--json", options.json, "Print the outcome as one line of JSON");

  auto receive = add_receive_commands(app);

  // CLI11 reads a C-style argument vector; the texts are UTF-8 on every platform.
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    // --help and --version end parsing with code 0 and print to standard output.
    return app.exit(error) == 0 ? EXIT_OK : EXIT_USAGE;
  }

  try {
    if (send->parsed()) return run_send(options);
    if (list->parsed()) return run_list(options);
    if (stop->parsed()) return run_stop(options, stop_id->count() > 0);
    if (home->parsed()) return run_home();
    if (auto status = run_receive_command(receive)) return *status;
    return run_doctor(options);
  } catch (const LayoutError& error) {
    std::cerr << error.what() << '\n';
    return EXIT_USAGE;
  } catch (const std::exception& error) {
    // The library throws nothing else; should it, the tool still ends with a message.
    std::cerr << "vyn: " << error.what() << '\n';
    return EXIT_USAGE;
  }
}

}  // namespace vyn::cli

int main(int argc, char** argv) {
  return vyn::cli::run(vyn::utf8_arguments(argc, argv));
}
