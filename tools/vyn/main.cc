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

// Every command of the tool, in the order the help lists them.
std::vector<Command> all_commands() {
  std::vector<Command> commands = core_commands();
  std::vector<Command> receiving = receive_commands();
  commands.insert(commands.end(), receiving.begin(), receiving.end());
  return commands;
}

const Command* find_command(const std::vector<Command>& commands, std::string_view name) {
  auto at = std::find_if(commands.begin(), commands.end(),
                         [&](const Command& command) { return name == command.name; });
  return at == commands.end() ? nullptr : &*at;
}

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The command a mistyped name most likely meant: the nearest within two edits (one for names
// of up to three letters), or one the name starts.
std::optional<std::string> nearest_command(const std::vector<Command>& commands,
                                           std::string_view name) {
  std::optional<std::string> best;
  std::size_t best_distance = name.size() <= 3 ? 2 : 3;
  for (const auto& command : commands) {
    std::string_view candidate = command.name;
    std::size_t distance = edit_distance(name, candidate);
    if (!name.empty() && candidate.starts_with(name)) distance = std::min<std::size_t>(distance, 1);
    if (distance < best_distance) {
      best_distance = distance;
      best = command.name;
    }
  }
  return best;
}

std::string main_help(const std::vector<Command>& commands) {
  std::size_t width = 4;  // "help"
  for (const auto& command : commands) width = std::max(width, std::string_view(command.name).size());
  std::string out =
      "Messages between agent sessions on this machine.\n\n"
      "Usage: vyn [--json] COMMAND [ARGS...]\n\nCommands:\n";
  for (const auto& command : commands) {
    out += "  " + pad_right(command.name, width) + "  " + command.summary + "\n";
  }
  out += "  " + pad_right("help", width) + "  Show this help, or a command's: vyn help COMMAND\n";
  out +=
      "\nOptions:\n"
      "  -h, --help     Show this help\n"
      "  -V, --version  Show the version\n"
      "  --json         Print the outcome as one line of JSON (before or after the command)\n"
      "\nExit status: 0 success; 1 the outcome reports a problem; 2 a usage or operation error.\n";
  return out;
}

std::string version_text() { return std::string("vyn ") + VYN_VERSION + "\n"; }

int unknown_command(const std::vector<Command>& commands, const std::string& name) {
  std::string message = "'" + name + "' is not a vyn command.";
  if (auto nearest = nearest_command(commands, name)) {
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
  Runner runner = command.setup(*app);
  if (command.has_json) app->add_flag("--json", json, "Print the outcome as one line of JSON");
  return {std::move(app), std::move(runner)};
}

int command_help(const std::vector<Command>& commands, const std::vector<std::string>& rest) {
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
  write_out(command_app(*command, json).first->help());
  return EXIT_OK;
}

// Parses the command's arguments and runs it.
int run_command(const Command& command, const std::vector<std::string>& rest, Context context) {
  bool json_after = false;
  auto [app, runner] = command_app(command, json_after);
  // CLI11 takes the arguments as a vector in reverse order.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    write_out(app->help());
    return EXIT_OK;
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
  if (name == "help") return command_help(commands, rest);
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

}  // namespace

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
