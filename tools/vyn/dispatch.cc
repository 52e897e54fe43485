// The tool's dispatch: global options, then the command the first other word names.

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
#include "commands/table.h"
#include "common/layout_error.h"
#include "completions.h"
#include "dispatch.h"
#include "help.h"
#include "output.h"
#include "vyn/console.h"

#ifndef VYN_VERSION
#define VYN_VERSION "unknown"
#endif

namespace vyn::cli {

namespace {

std::string version_text() { return std::string("vyn ") + VYN_VERSION + "\n"; }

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

// A shell's completion script, from every command's definitions (`vyn --completions SHELL`,
// run by the build).
int write_completions(const std::vector<Command>& commands, const std::vector<std::string>& words) {
  std::optional<std::string> script;
  if (words.size() == 1) script = completion_script(words[0], commands);
  if (!script) {
    std::string shells;
    for (auto shell : COMPLETION_SHELLS) {
      shells += (shells.empty() ? "" : ", ") + std::string(shell);
    }
    print_error("--completions takes one of " + shells);
    return EXIT_USAGE;
  }
  write_out(*script);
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
    if (auto hint = dash_body_hint(command.name, *app, rest)) {
      print_error(std::string(command.name) + ": " + *hint);
      return EXIT_USAGE;
    }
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

// Says that `arg`, before the command, is no global option, with the one most likely meant.
int unknown_global_option(const std::string& arg) {
  std::string message = "unknown option '" + arg + "'";
  const std::string name = arg.substr(
      arg.find_first_not_of('-') == std::string::npos ? arg.size() : arg.find_first_not_of('-'));
  if (auto nearest = nearest_name(name, {"json", "help", "version"})) {
    print_error(message + " (did you mean --" + *nearest + "?)");
  } else {
    print_error(message + " (see 'vyn --help')");
  }
  return EXIT_USAGE;
}

// Global options come before the command; the first other word is the command.
int dispatch(const std::vector<std::string>& args) {
  const std::vector<Command>& commands = command_table();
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
    } else if (arg == "--completions") {
      return write_completions(commands,
                               {args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end()});
    } else if (arg == "-V" || arg == "--version") {
      write_out(version_text());
      return EXIT_OK;
    } else if (arg.starts_with("-")) {
      return unknown_global_option(arg);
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
  const Command* command = find_command(commands, name);
  if (!command) return unknown_command(commands, name);
  if (command->run_words) return command->run_words(rest);
  return run_command(*command, rest, context);
}

// The message of a fatal layout failure, with the directory it is about.
std::string layout_message(const LayoutError& error) {
  std::string message = error.what();
  if (!error.path_text().empty()) message += ": " + error.path_text();
  return message;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  prepare_console();
  int status = EXIT_USAGE;
  try {
    status = dispatch(args);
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
