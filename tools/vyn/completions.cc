/*
 * Turns the command table into a completion script for bash, zsh or PowerShell. Each command's
 * CLI11 parser is built and read back into a plain model of options and arguments, where a value's
 * name decides what is offered for it; one writer per shell then prints that model. For bash and
 * PowerShell the writer emits lookup tables and a fixed engine that reads them as the person
 * types; for zsh it emits _arguments calls. The model's names go into the scripts unescaped, so
 * they are checked while it is built.
 */
#include "completions.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "help.h"
#include "hosts.h"

namespace vyn::cli {
namespace {

// What a completion offers for a value: an option's value or an argument.
enum class ValueKind { Other, AgentId, CommandName, Program, HostName };

// The kind's word in the generated scripts' tables.
const char* kind_word(ValueKind kind) {
  switch (kind) {
    case ValueKind::AgentId: return "ids";
    case ValueKind::CommandName: return "commands";
    case ValueKind::Program: return "programs";
    case ValueKind::HostName: return "hosts";
    case ValueKind::Other: break;
  }
  // Neither the bash nor the PowerShell engine has a branch for this word, so such a value gets no
  // candidates.
  return "other";
}

// Maps the name shown for a value in the help to what can be offered for it. An unlisted name
// throws instead of falling back to Other, so a new option or argument needs an entry here before
// any script can be generated.
ValueKind value_kind(const std::string& value_name) {
  static const std::map<std::string, ValueKind> kinds{
      {"ID", ValueKind::AgentId},     {"TARGET", ValueKind::AgentId},
      {"SENDER", ValueKind::AgentId}, {"COMMAND", ValueKind::CommandName},
      {"CMD", ValueKind::Program},    {"BODY", ValueKind::Other},
      {"SECS", ValueKind::Other},     {"N", ValueKind::Other},
      {"DAYS", ValueKind::Other},     {"TEXT", ValueKind::Other},
      {"DURATION", ValueKind::Other}, {"EVENT", ValueKind::Other},
      {"HOST", ValueKind::HostName},  {"DIR", ValueKind::Other},
      {"ACTION", ValueKind::Other},   {"WORDS", ValueKind::Other},
      {"FILE", ValueKind::Other},     {"NAME", ValueKind::Other},
      {"PEER", ValueKind::AgentId},   {"MESSAGE", ValueKind::Other},
  };
  auto at = kinds.find(value_name);
  if (at == kinds.end()) {
    throw std::logic_error("the completions do not know what a " + value_name +
                           " is: name it in value_kind() (tools/vyn/completions.cc)");
  }
  return at->second;
}

// A name the scripts hold unquoted: a command, an option, a value's name.
std::string plain_name(std::string name) {
  // The lambda takes unsigned char because isalnum is undefined for negative values, which a plain
  // char can hold.
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-';
  });
  if (!plain) throw std::logic_error("the completions cannot hold the name '" + name + "'");
  return name;
}

// When takes_value is false, value_name stays empty and value stays Other; the writers test
// takes_value before using either.
struct CompletedOption {
  std::vector<std::string> names;  // as typed: "-h", "--help"
  std::string description;
  bool takes_value = false;
  std::string value_name;  // "SECS"
  ValueKind value = ValueKind::Other;
};

// The required flag matters only to the zsh writer, which marks optional arguments; the other two
// tables hold just the kind.
struct CompletedArgument {
  std::string name;  // "ID"
  bool required = false;
  ValueKind value = ValueKind::Other;
};

// The order of arguments is their position on the command line: the writers number them by index,
// so reordering this list changes what is offered where.
struct CompletedCommand {
  std::string name;
  std::string summary;
  std::vector<CompletedOption> options;
  std::vector<CompletedArgument> arguments;
};

struct CompletionModel {
  std::vector<CompletedOption> global;  // before the command
  std::vector<CompletedCommand> commands;
};

// CLI11 keeps names without their dashes, so they are put back here: h becomes -h and help becomes
// --help. The type name is checked and looked up only for an option that takes a value.
CompletedOption completed_option(const CLI::Option* option) {
  CompletedOption completed;
  for (const auto& name : option->get_snames()) completed.names.push_back(plain_name("-" + name));
  for (const auto& name : option->get_lnames()) completed.names.push_back(plain_name("--" + name));
  completed.description = option->get_description();
  completed.takes_value = takes_value(option);
  if (completed.takes_value) {
    completed.value_name = plain_name(option->get_type_name());
    completed.value = value_kind(completed.value_name);
  }
  return completed;
}

// Reads the options from the same parser the command uses, so completions follow its definition
// without a second list. The handler that comes with the parser is dropped, and nothing is run.
CompletedCommand completed_command(const Command& command) {
  CompletedCommand completed{plain_name(command.name), command.summary, {}, {}};
  bool json = false;
  // The option pointers below belong to this parser, which must outlive the loop; the model keeps
  // copies of their strings.
  auto app = command_app(command, json).first;
  for (const CLI::Option* option : app->get_options()) {
    if (!is_listed(option)) continue;
    if (option->get_positional()) {
      std::string name = plain_name(option->get_name());
      // A positional's own name, such as ID, selects its kind, whereas an option's kind comes from
      // its type name.
      completed.arguments.push_back({name, option->get_required(), value_kind(name)});
    } else if (!command.run_words) {
      // A command with run_words set gets no options in the model, only its arguments.
      completed.options.push_back(completed_option(option));
    }
  }
  return completed;
}

// The global options, from the help's list ("-h, --help"); none takes a value.
std::vector<CompletedOption> completed_globals() {
  std::vector<CompletedOption> options;
  for (const auto& entry : global_options()) {
    CompletedOption option;
    option.description = entry.description;
    std::string_view names = entry.name;
    while (!names.empty()) {
      // For "-h, --help" the first pass finds the separator at 2, takes -h and removes 4
      // characters. The second finds none, so min turns npos into the length 6, and --help is
      // taken whole. The min below then keeps remove_prefix from going past the end, which would
      // be undefined.
      std::size_t end = std::min(names.find(", "), names.size());
      option.names.push_back(plain_name(std::string(names.substr(0, end))));
      names.remove_prefix(std::min(end + 2, names.size()));
    }
    options.push_back(std::move(option));
  }
  return options;
}

CompletionModel completion_model(const std::vector<Command>& commands) {
  CompletionModel model{completed_globals(), {}};
  for (const auto& command : commands) model.commands.push_back(completed_command(command));
  return model;
}

std::string joined(const std::vector<std::string>& words, const std::string& between) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : between) + word;
  return out;
}

// Flattens the options into one word list in which short and long forms are separate candidates.
std::vector<std::string> all_names(const std::vector<CompletedOption>& options) {
  std::vector<std::string> names;
  for (const auto& option : options)
    names.insert(names.end(), option.names.begin(), option.names.end());
  return names;
}

// ---- bash ----

constexpr const char* BASH_HEAD =
    R"SH(# bash completion for vyn: commands, their options, and agent ids where one is expected
# (taken from `vyn list`). Written by `vyn --completions bash` from the tool's command table;
# installed as share/bash-completion/completions/vyn. It needs nothing from the bash-completion
# package, so `source`-ing it from ~/.bashrc works too.
)SH";

// The engine calls _vyn_options, _vyn_value_of and _vyn_argument_of, which bash_script generates,
// so their names and arguments must agree. For "vyn stop b" the loop sets command to stop and
// leaves positional at 0; the previous word takes no value, so argument 0 of stop, an ID, selects
// ids and those starting with b are offered. An option that takes a value skips the next word too,
// so that the value is not counted as an argument.
constexpr const char* BASH_ENGINE = R"SH(
_vyn_ids() {
  command "${COMP_WORDS[0]}" list --include-vethra 2>/dev/null | awk 'NR > 1 { print $1 }'
}

# Offers the values of kind $1 that start with $2.
_vyn_offer() {
  case $1 in
    ids) mapfile -t COMPREPLY < <(compgen -W "$(_vyn_ids)" -- "$2") ;;
    commands) mapfile -t COMPREPLY < <(compgen -W "$_vyn_commands" -- "$2") ;;
    programs) mapfile -t COMPREPLY < <(compgen -c -- "$2" | sort -u) ;;
    hosts) mapfile -t COMPREPLY < <(compgen -W "$_vyn_hosts" -- "$2") ;;
  esac
}

_vyn() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # The command, and how many arguments (not options or their values) follow it; after "--"
  # every word is an argument.
  local command="" positional=0 ended="" i word kind
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -n $ended ]]; then
      positional=$((positional + 1))
    elif [[ -n $command && $word == -- ]]; then
      ended=1
    elif [[ -n $command ]] && _vyn_value_of "$command" "$word" >/dev/null; then
      i=$((i + 1))
    elif [[ $word != -* ]]; then
      if [[ -z $command ]]; then command=$word; else positional=$((positional + 1)); fi
    fi
  done

  if [[ -z $ended && -n $command ]] && kind=$(_vyn_value_of "$command" "$prev"); then
    _vyn_offer "$kind" "$cur"
  elif [[ -z $ended && $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_vyn_options "$command")" -- "$cur")
  elif [[ -z $command ]]; then
    _vyn_offer commands "$cur"
  else
    _vyn_offer "$(_vyn_argument_of "$command" "$positional")" "$cur"
  fi
}

complete -F _vyn vyn
)SH";

std::string bash_script(const CompletionModel& model) {
  std::vector<std::string> names;
  for (const auto& command : model.commands) names.push_back(command.name);
  std::string out = std::string(BASH_HEAD) + "\n_vyn_commands=\"" + joined(names, " ") + "\"\n";
  out += "_vyn_hosts=\"" + joined(host_names(), " ") + "\"\n";

  out += "\n# The options of command $1 (\"\" for those before the command).\n";
  out += "_vyn_options() {\n  case $1 in\n";
  out += "    \"\") echo \"" + joined(all_names(model.global), " ") + "\" ;;\n";
  for (const auto& command : model.commands) {
    // Plain names hold only letters, digits and dashes, so they need no quoting as a case pattern
    // or inside the echoed string.
    out +=
        "    " + command.name + ") echo \"" + joined(all_names(command.options), " ") + "\" ;;\n";
  }
  out += "  esac\n}\n";

  out += "\n# What the value of option $2 of command $1 is (ids, commands, programs or other);\n";
  out += "# fails for an option that takes none.\n";
  out += "_vyn_value_of() {\n  case \"$1 $2\" in\n";
  for (const auto& command : model.commands) {
    for (const auto& option : command.options) {
      if (!option.takes_value) continue;
      // Each spelling of an option gets its own arm, keyed by command and option together, because
      // the same option may mean different things in two commands. For status, --from gives the
      // key "status --from" and the word ids.
      for (const auto& name : option.names) {
        out +=
            "    \"" + command.name + " " + name + "\") echo " + kind_word(option.value) + " ;;\n";
      }
    }
  }
  // The engine relies on this failure status to tell an option that takes no value, or an ordinary
  // word, from one whose value comes next.
  out += "    *) return 1 ;;\n  esac\n}\n";

  out += "\n# What argument $2 (0 for the first) of command $1 is.\n";
  out += "_vyn_argument_of() {\n  case \"$1 $2\" in\n";
  for (const auto& command : model.commands) {
    // Indexes start at 0 to match the engine's count of arguments already typed. Past the last
    // argument no arm matches, nothing is echoed, and _vyn_offer leaves the candidates empty.
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
      out += "    \"" + command.name + " " + std::to_string(i) + "\") echo " +
             kind_word(command.arguments[i].value) + " ;;\n";
    }
  }
  out += "  esac\n}\n";
  return out + BASH_ENGINE;
}

// ---- zsh ----

// `text` inside a single-quoted word.
std::string single_quoted(std::string_view text) {
  std::string out;
  // A single-quoted shell word cannot hold a quote, so each one closes the word, adds an escaped
  // quote and opens it again: agent's becomes agent'\''s.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}

// An option's description as _arguments shows it, between brackets.
std::string zsh_explanation(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Brackets and colons delimit the parts of an _arguments line, so they are escaped, as is the
    // backslash itself: "default: $VYN" becomes "default\: $VYN". Shell quoting must come after
    // this, or the backslashes it adds would be doubled.
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return single_quoted(out);
}

// The result is the last field of an _arguments line. _vyn_ids is defined in ZSH_HEAD and
// _vyn_commands by zsh_script, while host names are written out as a fixed list in parentheses.
std::string zsh_action(ValueKind kind) {
  switch (kind) {
    case ValueKind::AgentId: return "_vyn_ids";
    case ValueKind::CommandName: return "_vyn_commands";
    case ValueKind::Program: return "_command_names -e";
    case ValueKind::HostName: return "(" + joined(host_names(), " ") + ")";
    case ValueKind::Other: break;
  }
  return "";
}

// One _arguments line per name of the option; the names exclude each other.
std::vector<std::string> zsh_option_lines(const CompletedOption& option) {
  std::vector<std::string> lines;
  // With the names -h and --help, both lines start with (-h --help), so once one is typed the
  // other is no longer offered. A lone name needs no such list.
  std::string excluded = option.names.size() > 1 ? "(" + joined(option.names, " ") + ")" : "";
  for (const auto& name : option.names) {
    // The equals sign lets zsh accept the value either in the next word or after = in the same
    // one. The --from option of status ends up as '--from=[...]:ID:_vyn_ids'.
    std::string line = "'" + excluded + name + (option.takes_value ? "=" : "") + "[" +
                       zsh_explanation(option.description) + "]";
    if (option.takes_value) line += ":" + option.value_name + ":" + zsh_action(option.value);
    lines.push_back(line + "'");
  }
  return lines;
}

// `call` ("_arguments") with its lines, one a line.
std::string zsh_arguments(std::string call, const std::vector<std::string>& lines,
                          const std::string& indent) {
  std::string out = std::move(call);
  // The backslash goes before each new line rather than after it, so the last line does not
  // continue into whatever follows the call.
  for (const auto& line : lines) out += " \\\n" + indent + line;
  return out;
}

// zsh looks for the #compdef tag on the first line of the file, so nothing may be written before
// this text. _vyn_ids reads _vyn_program from its caller _vyn, through zsh's dynamic scope, and
// falls back to vyn; awk skips the heading line of the list.
constexpr const char* ZSH_HEAD = R"SH(#compdef vyn
# zsh completion for vyn: commands, their options, and agent ids where one is expected (taken
# from `vyn list`). Written by `vyn --completions zsh` from the tool's command table; installed
# as share/zsh/site-functions/_vyn.

_vyn_ids() {
  local -a ids
  ids=(${(f)"$(_call_program ids ${_vyn_program:-vyn} list --include-vethra 2>/dev/null | awk 'NR > 1 { print $1 }')"})
  _describe -t ids 'agent id' ids
}
)SH";

std::string zsh_script(const CompletionModel& model) {
  std::string out = ZSH_HEAD;
  out += "\n_vyn_commands() {\n  local -a commands\n  commands=(\n";
  for (const auto& command : model.commands) {
    // _describe splits each entry at the first colon into a name and its description; plain_name
    // keeps colons out of the name.
    out += "    '" + command.name + ":" + single_quoted(command.summary) + "'\n";
  }
  out += "  )\n  _describe -t commands 'vyn command' commands\n}\n";

  std::vector<std::string> global;
  for (const auto& option : model.global) {
    for (auto& line : zsh_option_lines(option)) global.push_back(line);
  }
  global.push_back("'1: :_vyn_commands'");
  // The double colon narrows $words to what follows the global options, which is why $words[1] is
  // the command in the generated case below.
  global.push_back("'*:: :->arguments'");
  out += "\n_vyn() {\n";
  out += "  # The program as typed, for _vyn_ids: below, $words holds the command's words only.\n";
  // _arguments -C sets these variables in its caller; declaring them local keeps them out of the
  // user's shell.
  out += "  local curcontext=$curcontext state line _vyn_program=$words[1]\n";
  out += "  typeset -A opt_args\n";
  out += "  " + zsh_arguments("_arguments -C", global, "    ") + " && return\n\n";
  out += "  [[ $state == arguments ]] || return 1\n";
  // Replaces the last two fields of the context, so styles can be set per command: for stop,
  // :complete:vyn: becomes :complete:vyn-stop:.
  out += "  curcontext=${curcontext%:*:*}:vyn-$words[1]:\n";
  out += "  case $words[1] in\n";
  for (const auto& command : model.commands) {
    std::vector<std::string> lines;
    for (const auto& option : command.options) {
      for (auto& line : zsh_option_lines(option)) lines.push_back(line);
    }
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
      const auto& argument = command.arguments[i];
      // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in "'" + to_string().
      std::string line = "'";
      // _arguments numbers positions from 1, unlike the bash and PowerShell tables. The optional
      // ID of stop becomes '1::ID:_vyn_ids'; a required one would have a single colon after the
      // number.
      line += std::to_string(i + 1);
      line += argument.required ? ":" : "::";
      line += argument.name + ":" + zsh_action(argument.value) + "'";
      lines.push_back(std::move(line));
    }
    out += "    (" + command.name + ")\n      ";
    // With neither options nor arguments there is nothing to pass to _arguments, so the person
    // sees a message instead.
    out +=
        lines.empty() ? "_message 'no arguments'" : zsh_arguments("_arguments", lines, "        ");
    out += " ;;\n";
  }
  // When zsh autoloads the file, its first run only defines the functions; this closing call makes
  // that first completion produce matches too.
  out += "  esac\n}\n\n_vyn \"$@\"\n";
  return out;
}

// ---- PowerShell ----

std::string powershell_list(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const auto& word : words) quoted.push_back("'" + word + "'");
  // The @() form keeps a list of one word, or of none, an array.
  return "@(" + joined(quoted, ", ") + ")";
}

constexpr const char* POWERSHELL_HEAD =
    R"SH(# PowerShell completion for vyn: commands, their options, and agent ids where one is expected
# (taken from `vyn list`). Written by `vyn --completions powershell` from the tool's command
# table; installed as share/vyn/vyn.ps1. Load it from your profile:
#   . <prefix>\share\vyn\vyn.ps1
)SH";

// Follows the same steps as the bash engine, over the tables powershell_script writes. For "vyn
// status --from b" the unfinished b is dropped from $before, so $previous is --from; the key
// "status --from" gives ids, and the closing filter keeps those that start with b. When the cursor
// follows a space, $wordToComplete is empty and no element is dropped.
constexpr const char* POWERSHELL_ENGINE = R"SH(
function script:Get-VynIds([string] $Program) {
    & $Program list --include-vethra 2>$null | Select-Object -Skip 1 | ForEach-Object { ($_ -split '\s+')[0] }
}

Register-ArgumentCompleter -Native -CommandName vyn, vyn.exe -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } | ForEach-Object { $_.ToString() })
    # The words before the one being completed (which is the last element when not empty).
    $before = if ($wordToComplete -ne '') { @($elements | Select-Object -SkipLast 1) } else { $elements }
    $program = $before[0]
    $previous = $before[-1]

    # The command, and how many arguments (not options or their values) follow it; after '--'
    # every word is an argument.
    $command = ''
    $positional = 0
    $ended = $false
    for ($i = 1; $i -lt $before.Count; $i++) {
        $word = $before[$i]
        if ($ended) {
            $positional++
        } elseif ($command -ne '' -and $word -eq '--') {
            $ended = $true
        } elseif ($command -ne '' -and $script:VynValues.ContainsKey("$command $word")) {
            $i++
        } elseif ($word -notlike '-*') {
            if ($command -eq '') { $command = $word } else { $positional++ }
        }
    }

    $kind = ''
    $candidates = @()
    if (-not $ended -and $command -ne '' -and $script:VynValues.ContainsKey("$command $previous")) {
        $kind = $script:VynValues["$command $previous"]
    } elseif (-not $ended -and $wordToComplete -like '-*') {
        $candidates = $script:VynOptions[$command]
    } elseif ($command -eq '') {
        $kind = 'commands'
    } else {
        $arguments = @($script:VynArguments[$command])
        if ($positional -lt $arguments.Count) { $kind = $arguments[$positional] }
    }
    switch ($kind) {
        'ids' { $candidates = Get-VynIds $program }
        'commands' { $candidates = $script:VynCommands }
        'hosts' { $candidates = $script:VynHosts }
        'programs' {
            $candidates = Get-Command -CommandType Application -Name "$wordToComplete*" -ErrorAction Ignore |
                ForEach-Object Name
        }
    }
    $candidates | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)SH";

std::string powershell_script(const CompletionModel& model) {
  std::vector<std::string> names;
  for (const auto& command : model.commands) names.push_back(command.name);
  std::string out =
      std::string(POWERSHELL_HEAD) + "\n$script:VynCommands = " + powershell_list(names) + "\n";
  out += "$script:VynHosts = " + powershell_list(host_names()) + "\n";

  out += "# The options of each command ('' for those before the command).\n";
  out += "$script:VynOptions = @{\n";
  out += "    '' = " + powershell_list(all_names(model.global)) + "\n";
  for (const auto& command : model.commands) {
    out += "    '" + command.name + "' = " + powershell_list(all_names(command.options)) + "\n";
  }
  out += "}\n";

  out += "# What the value of each option that takes one is ('COMMAND OPTION'): ids, commands,\n";
  out += "# programs or other.\n";
  // Keys join command and option with one space, just as the engine builds them. PowerShell hash
  // literals ignore case and refuse duplicate keys, so within a command the option names must
  // differ by more than case.
  out += "$script:VynValues = @{\n";
  for (const auto& command : model.commands) {
    for (const auto& option : command.options) {
      if (!option.takes_value) continue;
      for (const auto& name : option.names) {
        out += "    '" + command.name + " " + name + "' = '" + kind_word(option.value) + "'\n";
      }
    }
  }
  out += "}\n";

  out += "# What each argument of a command is, in order.\n";
  out += "$script:VynArguments = @{\n";
  for (const auto& command : model.commands) {
    std::vector<std::string> kinds;
    // The list keeps the arguments' order because the engine indexes it by the number already
    // typed, counting from 0, and offers nothing beyond its end.
    for (const auto& argument : command.arguments) kinds.push_back(kind_word(argument.value));
    out += "    '" + command.name + "' = " + powershell_list(kinds) + "\n";
  }
  out += "}\n";
  return out + POWERSHELL_ENGINE;
}

}  // namespace

// Shell names are matched exactly, and any other gives nullopt without building the model. A
// command name, option or value name that the model rejects comes out as std::logic_error, for
// whichever shell was asked for.
std::optional<std::string> completion_script(std::string_view shell,
                                             const std::vector<Command>& commands) {
  if (shell == "bash") return bash_script(completion_model(commands));
  if (shell == "zsh") return zsh_script(completion_model(commands));
  if (shell == "powershell") return powershell_script(completion_model(commands));
  return std::nullopt;
}

}  // namespace vyn::cli
