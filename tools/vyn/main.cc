// vyn: the command-line face of the library. Each command runs one operation and prints its
// outcome, as one line of JSON with --json or as a rendering for a person otherwise.
//
// Exit status: 0 success; 1 the outcome reports a problem (a send that found no perch or an
// empty message, a doctor run with a failing check); 2 a usage error, an operation's error
// result, a fatal layout failure or standard output that could not be written.
//
// `vyn` alone prints the help and exits 2, as git prints its usage and exits with its usage
// status: a person gets the help they were after, and a script that ran `vyn $COMMAND` with
// an empty variable does not pass for a success.
//
// `vyn --man` (not in the help) writes the man page from the command table; the build runs it
// to make vyn.1.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command.h"
#include "help.h"
#include "history.h"
#include "common/layout_error.h"
#include "output.h"
#include "receive.h"
#include "vyn/console.h"
#include "vyn/display.h"

#ifndef VYN_VERSION
#define VYN_VERSION "unknown"
#endif

namespace vyn::cli {

namespace {

Runner setup_help(CLI::App& app) {
  auto command = std::make_shared<std::string>();
  app.add_option("COMMAND", *command, "The command to show the help of");
  // `vyn help` is dispatched before parsing; this runner only completes the entry.
  return [command](const Context&) { return EXIT_OK; };
}

Command help_command() {
  return {"help", "Show this help, or a command's", false, setup_help,
          "0 shown; 2 no such command."};
}

// Every command of the tool, in the order the help lists them.
std::vector<Command> all_commands() {
  std::vector<Command> commands = core_commands();
  std::vector<Command> receiving = receive_commands();
  commands.insert(commands.end(), receiving.begin(), receiving.end());
  commands.push_back(history_command());
  commands.push_back(help_command());
  return commands;
}

const Command* find_command(const std::vector<Command>& commands, std::string_view name) {
  auto at = std::find_if(commands.begin(), commands.end(),
                         [&](const Command& command) { return name == command.name; });
  return at == commands.end() ? nullptr : &*at;
}

std::vector<std::string> command_names(const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const auto& command : commands) names.emplace_back(command.name);
  return names;
}

std::string version_text() { return std::string("vyn ") + VYN_VERSION + "\n"; }

int unknown_command(const std::vector<Command>& commands, const std::string& name) {
  std::string message = "'" + name + "' is not a vyn command.";
  if (auto nearest = nearest_name(name, command_names(commands))) {
    message += " Did you mean " + *nearest + "?";
  } else {
    message += " See 'vyn --help'.";
  }
  print_error(message);
  return EXIT_USAGE;
}

// The command's own parser: its options, --json when it has that form, and its help.
std::pair<std::unique_ptr<CLI::App>, Runner> command_app(const Command& command, bool& json) {
  auto app = std::make_unique<CLI::App>(command.summary, std::string("vyn ") + command.name);
  app->set_help_flag("-h,--help", "Show this help");
  Runner runner = command.setup(*app);
  if (command.has_json) app->add_flag("--json", json, "Print the outcome as one line of JSON");
  return {std::move(app), std::move(runner)};
}

int run_help(const std::vector<Command>& commands, const std::vector<std::string>& rest) {
  if (rest.empty()) {
    write_out(main_help(commands));
    return EXIT_OK;
  }
  if (rest.size() > 1) {
    print_error("help takes one command, not '" + rest[1] + "'");
    return EXIT_USAGE;
  }
  const Command* command = find_command(commands, rest[0]);
  if (!command) return unknown_command(commands, rest[0]);
  bool json = false;
  auto app = command_app(*command, json).first;
  write_out(command_help({command, app.get()}));
  return EXIT_OK;
}

// The man page, from every command's definitions (`vyn --man`, run by the build).
int write_man_page(const std::vector<Command>& commands) {
  bool json = false;
  std::vector<std::unique_ptr<CLI::App>> apps;
  std::vector<CommandApp> described;
  for (const auto& command : commands) {
    apps.push_back(command_app(command, json).first);
    described.push_back({&command, apps.back().get()});
  }
  write_out(man_page(described, VYN_VERSION));
  return EXIT_OK;
}

// Parses the command's arguments and runs it.
int run_command(const Command& command, const std::vector<std::string>& rest, Context context) {
  bool json_after = false;
  auto [app, runner] = command_app(command, json_after);
  // CLI11 takes the arguments as a vector in reverse order.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  if (auto unknown = unknown_option(command.name, *app, rest)) {
    print_error(std::string(command.name) + ": " + *unknown);
    return EXIT_USAGE;
  }
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    write_out(command_help({&command, app.get()}));
    return EXIT_OK;
  } catch (const CLI::ValidationError& error) {
    print_error(std::string(command.name) + ": " + error.what());
    return EXIT_USAGE;
  } catch (const CLI::ParseError& error) {
    print_error(std::string(command.name) + ": " + error.what() + " (see 'vyn help " +
                command.name + "')");
    return EXIT_USAGE;
  }
  if (context.json && !command.has_json) {
    print_error(std::string(command.name) + " has no JSON form; leave out --json");
    return EXIT_USAGE;
  }
  context.json = context.json || json_after;
  return runner(context);
}

// Global options come before the command; the first other word is the command.
int dispatch(const std::vector<std::string>& args) {
  const std::vector<Command> commands = all_commands();
  Context context;
  std::size_t at = 1;
  for (; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (arg == "--json") {
      context.json = true;
    } else if (arg == "-h" || arg == "--help") {
      write_out(main_help(commands));
      return EXIT_OK;
    } else if (arg == "--man") {
      return write_man_page(commands);
    } else if (arg == "-V" || arg == "--version") {
      write_out(version_text());
      return EXIT_OK;
    } else if (arg.starts_with("-")) {
      print_error("unknown option '" + arg + "' (see 'vyn --help')");
      return EXIT_USAGE;
    } else {
      break;
    }
  }
  if (at == args.size()) {
    write_out(main_help(commands));
    return EXIT_USAGE;
  }
  const std::string& name = args[at];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  if (name == "help") return run_help(commands, rest);
  const Command* command = find_command(commands, name);
  if (!command) return unknown_command(commands, name);
  return run_command(*command, rest, context);
}

// The message of a fatal layout failure, with the directory it is about.
std::string layout_message(const LayoutError& error) {
  std::string message = error.what();
  if (!error.path_text().empty()) message += ": " + error.path_text();
  return message;
}

// The tool's exit status for each code an operation can fail with; every code not listed is a
// usage-level failure.
constexpr std::pair<ErrorCode, int> EXIT_STATUSES[] = {
    {ErrorCode::NoPerch, EXIT_PROBLEM},
    {ErrorCode::Busy, EXIT_PROBLEM},
    {ErrorCode::Timeout, EXIT_PROBLEM},
};

}  // namespace

const Invocation& Context::invocation() const {
  if (!invocation_) invocation_ = Invocation::from_environment();
  return *invocation_;
}

const TerminalChoices& Context::terminal() const {
  if (!terminal_) terminal_ = terminal_choices();
  return *terminal_;
}

int exit_status(ErrorCode code) {
  for (const auto& [listed, status] : EXIT_STATUSES) {
    if (listed == code) return status;
  }
  return EXIT_USAGE;
}

int report(const Error& error) {
  print_error(error.message);
  return exit_status(error.code);
}

void print_error(const std::string& message) {
  // Results already written go first, so that the two streams read in order on one terminal.
  flush_out();
  std::string line = "vyn: " + terminal_safe(message) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int run(const std::vector<std::string>& args) {
  prepare_console();
  int status = EXIT_USAGE;
  try {
    status = dispatch(args);
  } catch (const UsageError& error) {
    print_error(error.what());
    status = EXIT_USAGE;
  } catch (const LayoutError& error) {
    print_error(layout_message(error));
    status = EXIT_USAGE;
  } catch (const std::exception& error) {
    // The library throws nothing else; should it, the tool still ends with a message.
    print_error(error.what());
    status = EXIT_USAGE;
  }
  OutputEnd end = finish_output();
  if (end.state == OutputEnd::State::Failed) {
    print_error("cannot write to standard output: " + end.error);
    return EXIT_USAGE;
  }
  return status;
}

}  // namespace vyn::cli

int main(int argc, char** argv) {
  return vyn::cli::run(vyn::utf8_arguments(argc, argv));
}
