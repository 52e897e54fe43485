/*
 * Turns the command table and the CLI11 definitions behind it into the main help, a command's help
 * and the man page, and words the errors for mistyped options and bad numbers. parts_of() reduces
 * one command's definitions to name and description pairs plus a usage line; command_help() lays
 * these out in plain columns and man_page() in roff, so the two agree. main_help() needs the table
 * alone. Nothing here prints: the functions return text, and the number checks throw
 * CLI::ValidationError, which run_command() reports as a usage error when it comes out of parsing.
 */
#include "help.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "vyn/display.h"

namespace vyn::cli {
namespace {

// Shared by the main help and the man page. It is plain text, so man_page() passes it through
// roff() first.
constexpr const char* TOOL_EXIT_STATUS =
    "0 success; 1 the outcome reports a problem; 2 a usage or operation error.";

// Short names come before long ones, as in "-h, --help". CLI11 stores the names without their
// dashes, so they are put back here.
std::string option_names(const CLI::Option* option) {
  std::string names;
  for (const auto& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
  for (const auto& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
  return names;
}

// For an option with a value the result is like "--max N"; a flag keeps its bare names.
std::string option_entry_name(const CLI::Option* option) {
  std::string name = option_names(option);
  if (takes_value(option)) name += " " + option->get_type_name();
  return name;
}

// What the plain help and the man page both need from one command, still unescaped and unpadded;
// each of them adds its own layout.
struct Parts {
  std::vector<HelpEntry> arguments;
  std::vector<HelpEntry> options;
  std::string usage;  // "vyn recv [ID] [--max N] ..."
};

// Arguments are added to the usage line as they are met, while options collect in option_usage and
// are appended at the end. The line therefore shows arguments first, in whatever order the command
// defined the two kinds.
Parts parts_of(const CommandApp& command) {
  Parts parts;
  parts.usage = std::string("vyn ") + command.command->name;
  std::string option_usage;
  for (const CLI::Option* option : command.app->get_options()) {
    if (!is_listed(option)) continue;
    if (option->get_positional()) {
      const std::string& name = option->get_name();
      parts.arguments.push_back({name, option->get_description()});
      // An argument that takes every word after it (BODY) is shown with "...".
      const std::string shown = option->get_items_expected_max() > 1 ? name + "..." : name;
      // A required argument stands bare, as in " TARGET"; an optional one is bracketed, as in "
      // [ID]".
      parts.usage += option->get_required() ? " " + shown : " [" + shown + "]";
      continue;
    }
    parts.options.push_back({option_entry_name(option), option->get_description()});
    // The help option has its entry in the options list by now, but is left out of the usage line.
    if (option == command.app->get_help_ptr()) continue;
    std::string names;
    // The usage line names long forms alone, with " | " between alternatives. The short forms
    // appear in the options list.
    for (const auto& name : option->get_lnames()) names += (names.empty() ? "--" : " | --") + name;
    if (takes_value(option)) names += " " + option->get_type_name();
    option_usage += " [" + names + "]";
  }
  parts.usage += option_usage;
  return parts;
}

// Appends a titled block with the descriptions aligned in one column, or nothing at all, not even
// the title, when there are no entries. The width is measured with display_width() and not in
// bytes, to match what pad_right() is given.
void append_entries(std::string& out, const char* title, const std::vector<HelpEntry>& entries) {
  if (entries.empty()) return;
  std::size_t width = 0;
  for (const auto& entry : entries) width = std::max(width, display_width(entry.name));
  out += std::string("\n") + title + ":\n";
  for (const auto& entry : entries) {
    out += "  " + pad_right(entry.name, width) + "  " + entry.description + "\n";
  }
}

// ---- roff ----

// Text as roff shows it literally: backslashes and hyphens escaped, and a line that would
// start with a control character made plain.
std::string roff(std::string_view text) {
  // For example "--max" becomes "\-\-max". The zero-width "\&" goes in after each newline, and
  // before a leading '.' or quote, because roff would otherwise take such a line as a request and
  // not print it.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
      if (c == '\n') out += "\\&";
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Escapes text meant for a no-fill block, line by line. A last line without a newline gets one, so
// the request that follows, such as .fi, starts on its own line.
std::string roff_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // An empty line stays empty, so that it shows as a gap; any other gets "\&" in front, whatever
    // its first character.
    out += (line.empty() ? std::string() : "\\&" + roff(line)) + "\n";
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The man page's counterpart of append_entries(). In a .TP paragraph the next line is the tag and
// the text after it the indented body, so the name and the description must stay on separate
// lines.
void append_roff_entries(std::string& out, const char* title,
                         const std::vector<HelpEntry>& entries) {
  if (entries.empty()) return;
  out += std::string(".PP\n") + title + ":\n";
  for (const auto& entry : entries) {
    out += ".TP\n.B " + roff(entry.name) + "\n" + roff(entry.description) + "\n";
  }
}

// Unlike the other texts here, this one already holds roff markup (\fB and \fR) and is inserted
// without roff(), which would turn the markup into visible backslashes. A literal backslash added
// here must be escaped by hand.
constexpr const char* MAN_DESCRIPTION =
    "vyn lets several AI agent sessions on one machine find each other and exchange short text "
    "messages through one per-user suite home on disk: a perch directory per agent, a shared "
    "registry of the agents listening on 127.0.0.1, and a git-tracked directory of per-agent "
    "records. A message to an agent that is listening is delivered straight to it over TCP; "
    "otherwise it waits in the agent's spool until the agent listens or receives. Delivered "
    "messages move from the spool into the perch's history, which \\fBvyn history\\fR reads.";

// Plain text, escaped when man_page() writes it. The table is built on the first call and lives
// until the program ends, so the reference stays valid.
const std::vector<HelpEntry>& environment() {
  static const std::vector<HelpEntry> variables{
      {"VYN",
       "This agent's id: the default ID of listen, recv and history, and the default "
       "--from of send and ring."},
      {"DWY_HOME", "The suite home, when set and not empty."},
      {"LOCALAPPDATA", "Without DWY_HOME, the home is %LOCALAPPDATA%\\dwy."},
      {"USERPROFILE", "Without those, %USERPROFILE%\\AppData\\Local\\dwy."},
      {"XDG_DATA_HOME", "On Linux, without any of those, $XDG_DATA_HOME/dwy."},
      {"HOME", "On Linux, without any of those, $HOME/.local/share/dwy."},
      {"VYN_SESSION_ID", "The agent session's id, written into the perch record of a listener."},
      {"NO_COLOR", "When set, the doctor's status marks are not coloured."},
      {"VYN_FROM, VYN_MESSAGE_ID",
       "Set for the command of listen --exec: the message's sender "
       "and id."},
  };
  return variables;
}

// HOME in these paths stands for the suite home and not for the variable of that name; the line
// man_page() writes above the list says so.
const std::vector<HelpEntry>& files() {
  static const std::vector<HelpEntry> paths{
      {"HOME/settings.json",
       "Settings: \"history\": {\"retention_days\": N} sets how long "
       "perches keep delivered messages (default 30 days); \"sync\" is "
       "the agent side's."},
      {"HOME/vynery/ID/", "The perch of agent ID (nested perches in HOME/vynery/ID/nested/ID2/)."},
      {"HOME/vynery/ID/info.json", "The perch's record."},
      {"HOME/vynery/ID/ready", "Present while the agent listens."},
      {"HOME/vynery/ID/spool.db",
       "SQLite: the messages waiting for the agent, and those "
       "delivered in the last few minutes."},
      {"HOME/vynery/ID/history.db",
       "SQLite: the delivered messages, with a full-text index, "
       "kept for the retention."},
      {"HOME/vynery/.registry", "SQLite: the agents listening, with their addresses."},
      {"HOME/vethras/tracked/", "The git-tracked agent records."},
      {"HOME/status/", "The agent wrappers' pid files."},
      {"HOME/pulses/, HOME/logs_latest/", "Made by the agent side; checked by the doctor."},
  };
  return paths;
}

// Plain text in which line breaks matter: it goes through roff_lines() into a no-fill block, so it
// must not contain roff markup.
constexpr const char* MAN_EXAMPLES =
    "Alice listens and answers with a command; bob sends, rings and sends again:\n"
    "\n"
    "$ export VYN=alice\n"
    "$ vyn listen --exec 'echo \"on it: $(cat)\"'\n"
    "vyn: listening as alice on 127.0.0.1:40805\n"
    "2026-12-16 11:30:40Z  bob: the build is green\n"
    "vyn: reply not sent: bob has no perch\n"
    "2026-12-16 11:30:41Z  bob: can you review PR 12?\n"
    "^Cvyn: alice stopped listening\n"
    "$ vyn recv\n"
    "2026-12-16 11:30:45Z  bob: back at 3\n"
    "2026-12-16 11:30:47Z  bob: still there?\n"
    "$ vyn whoami --json\n"
    "{\"vyn_id\":\"alice\",\"is_live\":false}\n"
    "\n"
    "$ export VYN=bob\n"
    "$ vyn send alice \"the build is green\"\n"
    "sent to alice\n"
    "$ vyn ring alice \"can you review PR 12?\"\n"
    "on it: can you review PR 12?\n"
    "$ vyn send alice \"back at 3\"\n"
    "queued for alice (not listening; it picks the message up later)\n"
    "$ vyn ring alice \"still there?\" --timeout 2 --json\n"
    "{\"target\":\"alice\",\"status\":\"queued\",\"reply\":null}\n"
    "\n"
    "Later, alice looks for a message again:\n"
    "\n"
    "$ vyn history --grep review\n"
    "2026-12-16 11:30:41Z  bob: can you review PR 12?\n";

}  // namespace

// Description only: dispatch() compares the words itself, and unknown_global_option() has its own
// list of names to suggest. A new global option has to be added in those places as well as here.
const std::vector<HelpEntry>& global_options() {
  static const std::vector<HelpEntry> options{
      {"-h, --help", "Show this help"},
      {"-V, --version", "Show the version"},
      {"--json", "Print the outcome as one line of JSON (before or after the command)"},
  };
  return options;
}

// CLI11 treats an option with an empty group name as hidden; the help, the usage line and the man
// page follow that.
bool is_listed(const CLI::Option* option) { return !option->get_group().empty(); }

// Every option that takes a value names it (type_name); flags name none.
bool takes_value(const CLI::Option* option) {
  // CLI11 gives a flag a type size of 0.
  return option->get_type_size() != 0 && !option->get_type_name().empty();
}

// Sets the order of groups, and of commands within them, in the main help. It need not match the
// table exactly: a name the table lacks is skipped, and a command missing here is still shown,
// under "Other commands".
const std::vector<HelpGroup>& command_groups() {
  static const std::vector<HelpGroup> groups{
      {"Talking", {"send", "ring", "recv", "listen", "history"}},
      {"Agents", {"list", "whoami", "status", "stop", "forget"}},
      {"Hosts", {"setup", "mcp", "hook"}},
      {"Other machines", {"remote"}},
      {"Health", {"doctor", "home"}},
      {"Help", {"help"}},
  };
  return groups;
}

// Starts with the whole table in `ungrouped` and takes out each command as its group lists it;
// what is left goes under "Other commands". No command can thus be lost, or be shown twice because
// two groups name it.
std::string main_help(const std::vector<Command>& commands) {
  std::string out = std::string(TOOL_SUMMARY) + "\n\nUsage: vyn [--json] COMMAND [ARGS...]\n";
  std::size_t width = 0;
  for (const auto& command : commands) width = std::max(width, display_width(command.name));
  // append_entries() aligns one block at a time. Padding names here to the widest of the whole
  // table makes the summaries line up across the groups too.
  auto entry_of = [&](const Command& command) {
    return HelpEntry{pad_right(command.name, width), command.summary};
  };
  std::vector<const Command*> ungrouped;
  for (const auto& command : commands) ungrouped.push_back(&command);
  for (const auto& group : command_groups()) {
    std::vector<HelpEntry> listed;
    for (const auto& name : group.commands) {
      auto found = std::find_if(ungrouped.begin(), ungrouped.end(),
                                [&](const Command* command) { return command->name == name; });
      if (found == ungrouped.end()) continue;
      listed.push_back(entry_of(**found));
      ungrouped.erase(found);
    }
    append_entries(out, group.title.c_str(), listed);
  }
  std::vector<HelpEntry> others;
  for (const Command* command : ungrouped) others.push_back(entry_of(*command));
  append_entries(out, "Other commands", others);
  append_entries(out, "Options", global_options());
  out += "\nSee 'vyn help COMMAND' for a command's arguments and options.\n";
  out += std::string("\nExit status: ") + TOOL_EXIT_STATUS + "\n";
  return out;
}

namespace {

// A closing newline adds no empty last line, but blank lines inside are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // Without a newline left, find() gives npos; the two min() calls turn that into the end of the
    // text, so the last line is taken whole and the loop ends.
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace

// The app must be the one built from this same command, since the arguments and options come from
// it and the rest from the table. The summary is stored without its full stop, which is added
// here.
std::string command_help(const CommandApp& command) {
  Parts parts = parts_of(command);
  std::string out = std::string(command.command->summary) + ".\n\nUsage: " + parts.usage + "\n";
  append_entries(out, "Arguments", parts.arguments);
  append_entries(out, "Options", parts.options);
  out += std::string("\nExit status: ") + command.command->exit_status + "\n";
  // A command without examples has an empty string here, not a null pointer, as the pointer is
  // read unconditionally.
  if (*command.command->examples != '\0') {
    out += "\nExamples:\n";
    for (const auto& line : lines_of(command.command->examples)) out += "  " + line + "\n";
  }
  return out;
}

// Joins two kinds of text: the literals here are roff already, while names, descriptions and
// examples from the tables are plain and go through roff() or roff_lines(). Requests count only at
// the start of a line, so each piece has to end with a newline before the next begins.
std::string man_page(const std::vector<CommandApp>& commands, std::string_view version) {
  std::string out = ".TH VYN \"1\" \"\" \"vyn " + std::string(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\nvyn \\- messages between agent sessions on this machine\n";
  out += ".SH SYNOPSIS\n.B vyn\n[\\-\\-json] \\fICOMMAND\\fR [\\fIARGS\\fR...]\n.br\n";
  out += ".B vyn\n\\-\\-help | \\-\\-version | \\-V\n";
  out += ".SH DESCRIPTION\n" + std::string(MAN_DESCRIPTION) + "\n";
  out += ".SH OPTIONS\n";
  for (const auto& entry : global_options()) {
    out += ".TP\n.B " + roff(entry.name) + "\n" + roff(entry.description) + "\n";
  }
  out += ".SH COMMANDS\n";
  for (const auto& command : commands) {
    Parts parts = parts_of(command);
    out += ".SS \"vyn " + std::string(command.command->name) + "\"\n";
    out += roff(command.command->summary) + ".\n.PP\nSynopsis:\n.B " + roff(parts.usage) + "\n";
    append_roff_entries(out, "Arguments", parts.arguments);
    append_roff_entries(out, "Options", parts.options);
    out += ".PP\nExit status: " + roff(command.command->exit_status) + "\n";
    if (*command.command->examples != '\0') {
      // Between .nf and .fi roff keeps the line breaks; outside them it would run the example's
      // commands and output together into a paragraph.
      out += ".PP\nExamples:\n.nf\n" + roff_lines(command.command->examples) + ".fi\n";
    }
  }
  out += ".SH \"EXIT STATUS\"\n" + roff(TOOL_EXIT_STATUS) +
         " Every error goes to standard error as one line starting with \"vyn: \".\n";
  out += ".SH ENVIRONMENT\n";
  for (const auto& entry : environment()) {
    out += ".TP\n.B " + roff(entry.name) + "\n" + roff(entry.description) + "\n";
  }
  out += ".SH FILES\nHOME is the suite home (see ENVIRONMENT).\n";
  for (const auto& entry : files()) {
    out += ".TP\n.I " + roff(entry.name) + "\n" + roff(entry.description) + "\n";
  }
  out += ".SH EXAMPLES\n.nf\n" + roff_lines(MAN_EXAMPLES) + ".fi\n";
  return out;
}

namespace {

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. The
  // first row and column are the cost of building a prefix from nothing or deleting it whole, and
  // the answer ends up in the last cell.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in swapped order count as one edit, not two replacements, so "jsno" is 1
      // away from "json".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view name,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // An exclusive limit: names of up to three characters may be 1 edit off, longer ones 2. As a
  // later candidate must be strictly closer to win, the first of equals is kept.
  std::size_t best_distance = name.size() <= 3 ? 2 : 3;
  for (const auto& candidate : candidates) {
    std::size_t distance = edit_distance(name, candidate);
    // A beginning of a candidate counts as at most 1 edit: "ver" is 4 away from "version" but is
    // still matched to it. The empty name is excluded because every string starts with it.
    if (!name.empty() && std::string_view(candidate).starts_with(name)) {
      distance = std::min<std::size_t>(distance, 1);
    }
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

// run_command() calls this before parsing, so that a mistyped long option gets a suggestion and
// not the parser's own message. Short options are left to the parser, and the first unknown name
// ends the search.
std::optional<std::string> unknown_option(std::string_view command, const CLI::App& app,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> known;
  for (const CLI::Option* option : app.get_options()) {
    for (const auto& name : option->get_lnames()) known.push_back(name);
  }
  for (const auto& arg : args) {
    // Words after "--" are arguments even when they start with dashes.
    if (arg == "--") break;
    if (!arg.starts_with("--") || arg.size() == 2) continue;
    // Drops the dashes and an attached value: in "--max=5" the '=' is at 5, so 3 characters are
    // taken from position 2, giving "max".
    std::string name =
        arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string message = "unknown option '--" + name + "'";
    if (auto nearest = nearest_name(name, known)) {
      return message + " (did you mean --" + *nearest + "?)";
    }
    return message + " (see 'vyn help " + std::string(command) + "')";
  }
  return std::nullopt;
}

// Called once parsing has failed, to explain the likely cause when a message itself starts with a
// dash. It applies to commands with a BODY argument and returns nothing for others, or when no
// such word is found, and the parser's message is then used.
std::optional<std::string> dash_body_hint(std::string_view command, const CLI::App& app,
                                          const std::vector<std::string>& args) {
  const auto positionals = app.get_options([](const CLI::Option* option) {
    return option->get_positional() && option->get_name() == "BODY";
  });
  if (positionals.empty()) return std::nullopt;
  for (const auto& arg : args) {
    if (arg == "--") break;
    // A lone "-" is passed over, being the form the hint itself offers for reading standard input.
    if (arg.size() < 2 || arg[0] != '-') continue;
    const auto known = app.get_options([&](const CLI::Option* option) {
      // The name is compared without an attached "=value", so that "--max=5" is recognised as
      // --max.
      return option->check_name(arg.substr(0, arg.find('=')));
    });
    if (!known.empty()) continue;
    return "a message that starts with '-' goes after '--' (vyn " + std::string(command) +
           " TARGET -- " + arg + " ...), or give - to read it from standard input";
  }
  return std::nullopt;
}

// Accepts plain decimal digits within min and max, both included. Signs, spaces, trailing letters
// and empty text are refused, so a negative number fails even if min would allow it.
std::int64_t whole_number(std::string_view name, std::string_view text, std::int64_t min,
                          std::int64_t max) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
  // Digits that overflow 64 bits leave `value` at 0, so the error code has to be tested as well as
  // the bound. The upper limit is mentioned just in this case: with bounds 1 and 100, "500" gives
  // "from 1 to 100", but "12x" or "0" gives "from 1".
  bool too_big = digits_only && (error == std::errc::result_out_of_range || value > max);
  if (too_big || !digits_only || error != std::errc() || end != text.data() + text.size() ||
      value < min) {
    std::string message = std::string(name) + " takes a whole number from " + std::to_string(min);
    if (too_big) message += " to " + std::to_string(max);
    throw CLI::ValidationError(message, CLI::ExitCodes::ValidationError);
  }
  return value;
}

// Reads a number with an optional s, m, h or d, and takes seconds without one: "90" is 90 and "2h"
// is 7200. Whatever is wrong, the caller's `forms` is the whole message.
std::int64_t duration_seconds(const std::string& text, const std::string& forms,
                              std::int64_t least) {
  if (text.empty()) throw CLI::ValidationError(forms, CLI::ExitCodes::ValidationError);
  std::int64_t unit = 1;
  std::string digits = text;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: break;
  }
  // Seconds have unit 1 with or without the letter, so the unit alone does not tell whether there
  // is a suffix to remove.
  if (unit > 1 || text.back() == 's') digits.pop_back();
  try {
    // The bounds are converted to the unit before the check. `least` is rounded up, so with a
    // least of 90 seconds, (90 + 59) / 60 = 2 refuses "1m" and accepts "2m". Dividing the maximum
    // by the unit keeps the multiplication from overflowing. The name is empty because the message
    // is replaced below.
    return whole_number("", digits, (least + unit - 1) / unit,
                        std::numeric_limits<std::int64_t>::max() / unit) *
           unit;
  } catch (const CLI::ValidationError&) {
    throw CLI::ValidationError(forms, CLI::ExitCodes::ValidationError);
  }
}

}  // namespace vyn::cli
