// The tool's commands: each one declares its own arguments on a CLI11 sub-application and
// hands back what runs it once they are parsed. The table of commands (commands/table.h) lists
// them; dispatch.cc parses the global options (--json, --help, --version) and reports usage
// errors. The help, the man page and the shell completions are all made from these entries, so
// a command that is added needs only its own file and its line in the table.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "vyn/console.h"
#include "vyn/invocation.h"

namespace vyn::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_PROBLEM = 1;
inline constexpr int EXIT_USAGE = 2;

// What every command is given besides its own options.
struct Context {
  bool json = false;  // --json, before or after the command

  // The home, this agent and its session, read from the environment once, when a command
  // first asks: parsing, the help and usage errors need no home. LayoutError when no base
  // for the home is set.
  const Invocation& invocation() const;
  const Home& home() const { return invocation().home; }
  // Colour and progress lines, decided once, when a command first asks.
  const TerminalChoices& terminal() const;

 private:
  mutable std::optional<Invocation> invocation_;
  mutable std::optional<TerminalChoices> terminal_;
};

// Runs a parsed command; returns the exit status. Results go through write_out (output.h),
// errors to standard error as "vyn: ..." lines.
using Runner = std::function<int(const Context&)>;

struct Command {
  const char* name;
  const char* summary;
  bool has_json;  // accepts --json
  // Declares the command's arguments and options on `app`, its own sub-application, and
  // returns what runs it. Every option that takes a value names it as the README does
  // (type_name: "SECS", "N", "ID"); the help, the man page and the completions show these
  // definitions.
  Runner (*setup)(CLI::App& app);
  const char* exit_status;  // what each status means for this command, in one sentence
  // One or two command lines a person types, each with "$ " in front and a line feed after,
  // shown at the end of the command's help; "" for none.
  const char* examples = "";
  // Set for a command that reads the words after its name itself, unparsed (help): the tool
  // runs this instead of parsing them, and `setup` only declares the arguments for the help,
  // the man page and the completions, which offer such a command no options.
  int (*run_words)(const std::vector<std::string>& words) = nullptr;
};

// The command's own parser: its options, --json when it has that form, and its help; and
// what runs it once parsed. A parsed --json sets `json`.
std::pair<std::unique_ptr<CLI::App>, Runner> command_app(const Command& command, bool& json);

// The command called `name`, or null.
const Command* find_command(const std::vector<Command>& commands, std::string_view name);

// Says that `name` is no command, with the one most likely meant; returns EXIT_USAGE.
int unknown_command(const std::vector<Command>& commands, const std::string& name);

// Writes `json` or `human` (whichever the context asks for) and returns `status`.
int print(const Context& context, const std::string& json, const std::string& human, int status);

// The words of a BODY given as several arguments, joined by one space each (`vyn send bob
// hello there` sends "hello there").
std::string joined_words(const std::vector<std::string>& words);

// A BODY argument: the text itself, or for "-" all of standard input; a usage error, with
// the reason, when that cannot be read.
Result<std::string> body_argument(const std::string& body);

// Writes "vyn: " and `message` on standard error, on one line.
void print_error(const std::string& message);

// The exit status that stands for an operation's error of this code: EXIT_PROBLEM where the
// outcome is an answer about the agent (no perch for it, its messages held by another reader,
// no reply in time), EXIT_USAGE for every other failure. One table for every command.
int exit_status(ErrorCode code);
// Prints the error's message as print_error does and returns exit_status of its code. A
// misuse that parsing alone cannot see (stop with both an ID and --all) is reported as
// Error::usage, and so exits with EXIT_USAGE.
int report(const Error& error);

}  // namespace vyn::cli
