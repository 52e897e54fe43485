#include "command.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "help.h"
#include "output.h"
#include "vyn/console.h"
#include "vyn/display.h"

namespace vyn::cli {

namespace {

std::vector<std::string> command_names(const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const auto& command : commands) names.emplace_back(command.name);
  return names;
}

// The tool's exit status for each code an operation can fail with: an answer about the agent
// is a problem the outcome reports; every code not listed is a usage-level failure.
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

std::pair<std::unique_ptr<CLI::App>, Runner> command_app(const Command& command, bool& json) {
  auto app = std::make_unique<CLI::App>(command.summary, std::string("vyn ") + command.name);
  app->set_help_flag("-h,--help", "Show this help");
  Runner runner = command.setup(*app);
  if (command.has_json) app->add_flag("--json", json, "Print the outcome as one line of JSON");
  return {std::move(app), std::move(runner)};
}

const Command* find_command(const std::vector<Command>& commands, std::string_view name) {
  auto at = std::find_if(commands.begin(), commands.end(),
                         [&](const Command& command) { return name == command.name; });
  return at == commands.end() ? nullptr : &*at;
}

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

int print(const Context& context, const std::string& json, const std::string& human, int status) {
  write_out(context.json ? json + "\n" : human);
  return status;
}

// BODY "-": the body is all of standard input, as read; send trims white space at both ends,
// as it does for every body, so the line feed that ends a piped text goes.
std::string joined_words(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += words[i];
  }
  return text;
}

Result<std::string> body_argument(const std::string& body) {
  if (body != "-") return body;
  auto input = read_standard_input();
  if (!input) return std::unexpected(Error::usage(input.error().message));
  return std::move(*input);
}

void print_error(const std::string& message) {
  // Results already written go first, so that the two streams read in order on one terminal.
  flush_out();
  std::string line = "vyn: " + line_safe(message) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace vyn::cli
