// The shell completions, made from the command table: every command and each of its options
// is offered in every shell's script, so that a command or option added to the table cannot
// go without its completion; the tool writes the same scripts; and bash, where there is one,
// completes from its script.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "completions.h"
#include "help.h"
#include "hosts.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

using cli::Command;

bool has_text(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct OptionNames {
  std::vector<std::string> names;  // "-h", "--help"
  bool takes_value = false;
};

// Every option the tool takes after `command`, as its parser declares it.
std::vector<OptionNames> options_of(const Command& command) {
  bool json = false;
  auto app = cli::command_app(command, json).first;
  std::vector<OptionNames> options;
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_positional() || option->get_group().empty()) continue;  // hidden: none
    OptionNames entry;
    for (const auto& name : option->get_snames()) entry.names.push_back("-" + name);
    for (const auto& name : option->get_lnames()) entry.names.push_back("--" + name);
    entry.takes_value = cli::takes_value(option);  // as the help shows it: "--max N"
    options.push_back(entry);
  }
  return options;
}

// The part of `script` from the line `start` up to the next line `end` (not included).
std::string part_of(const std::string& script, const std::string& start, const std::string& end) {
  auto from = script.find("\n" + start + "\n");
  if (from == std::string::npos) return "";
  auto to = script.find("\n" + end + "\n", from + 1);
  return script.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The words of the line in `part` that starts with `prefix`, up to `stop`.
std::string line_after(const std::string& part, const std::string& prefix, char stop) {
  auto at = part.find("\n" + prefix);
  if (at == std::string::npos) return "";
  at += prefix.size() + 1;
  return part.substr(at, part.find(stop, at) - at);
}

// What each shell's script offers after `command`: the options, as the script holds them.
std::string bash_offers(const std::string& script, const std::string& command) {
  return " " +
         line_after(part_of(script, "_vyn_options() {", "}"), "    " + command + ") echo \"", '"') +
         " ";
}

std::string zsh_offers(const std::string& script, const std::string& command) {
  auto at = script.find("\n    (" + command + ")\n");
  if (at == std::string::npos) return "";
  return script.substr(at, script.find(" ;;\n", at) - at);
}

std::string powershell_offers(const std::string& script, const std::string& command) {
  return line_after(part_of(script, "$script:VynOptions = @{", "}"),
                    "    '" + command + "' = ", '\n');
}

// Whether the offers of a shell hold the option `name`.
bool offers(const std::string& shell, const std::string& offered, const std::string& name) {
  if (shell == "bash") return has_text(offered, " " + name + " ");
  if (shell == "zsh") {
    return std::regex_search(offered, std::regex("'(\\([^)]*\\))?" + name + "=?\\["));
  }
  return has_text(offered, "'" + name + "'");
}

std::string offers_of(const std::string& shell, const std::string& script,
                      const std::string& command) {
  if (shell == "bash") return bash_offers(script, command);
  if (shell == "zsh") return zsh_offers(script, command);
  return powershell_offers(script, command);
}

TEST(CliCompletions, EachShellOffersEveryCommandAndEachOfItsOptions) {
  const std::vector<Command>& commands = cli::command_table();
  ASSERT_GE(commands.size(), 11u);
  for (auto shell_name : cli::COMPLETION_SHELLS) {
    const std::string shell(shell_name);
    SCOPED_TRACE(shell);
    auto script = cli::completion_script(shell, commands);
    ASSERT_TRUE(script.has_value());
    const std::string command_list = shell == "bash" ? line_after(*script, "_vyn_commands=\"", '"')
                                     : shell == "zsh"
                                         ? part_of(*script, "_vyn_commands() {", "}")
                                         : line_after(*script, "$script:VynCommands = ", '\n');
    ASSERT_FALSE(command_list.empty());
    for (const auto& command : commands) {
      SCOPED_TRACE(command.name);
      const std::string name = command.name;
      EXPECT_TRUE(std::regex_search(command_list, std::regex("(^| |')" + name + "( |'|:|$)")))
          << command_list;
      const std::string offered = offers_of(shell, *script, name);
      EXPECT_FALSE(offered.empty()) << "no part for " << name;
      for (const auto& option : options_of(command)) {
        for (const auto& option_name : option.names) {
          // A command that reads its words itself (help) takes no options.
          EXPECT_EQ(offers(shell, offered, option_name), command.run_words == nullptr)
              << option_name << " in\n"
              << offered;
          if (shell == "bash" && option.takes_value) {
            EXPECT_TRUE(has_text(*script, "\"" + name + " " + option_name + "\") echo "))
                << option_name << " takes a value";
          }
        }
      }
    }
  }
  EXPECT_FALSE(cli::completion_script("fish", commands).has_value());
}

// A command that names a value the completions know nothing of.
cli::Runner setup_with_widget(CLI::App& app) {
  app.add_option("--shape", "The widget's shape")->type_name("WIDGET");
  return [](const cli::Context&) { return cli::EXIT_OK; };
}

TEST(CliCompletions, AValueOfAnUnknownKindStopsTheGenerator) {
  const std::vector<Command> commands{
      {"widget", "Make a widget", false, setup_with_widget, "0 made."}};
  for (auto shell : cli::COMPLETION_SHELLS) {
    SCOPED_TRACE(shell);
    EXPECT_THROW(cli::completion_script(shell, commands), std::logic_error);
  }
}

TEST(CliCompletions, TheToolWritesTheTablesScripts) {
  test::TempHome home{test::set_dwy_home};
  for (auto shell : cli::COMPLETION_SHELLS) {
    SCOPED_TRACE(shell);
    auto written = test::vyn_cli({"--completions", std::string(shell)});
    EXPECT_EQ(written.code, 0) << written.err;
    EXPECT_EQ(written.out, cli::completion_script(shell, cli::command_table()));
  }
  auto unknown = test::vyn_cli({"--completions", "fish"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "vyn: --completions takes one of bash, zsh, powershell\n");
  EXPECT_EQ(unknown.out, "");
  // Not in the help: it is the build's.
  EXPECT_FALSE(has_text(test::vyn_cli({"--help"}).out, "--completions"));
}

// The hosts table is the one list of hosts: each shell offers every host where a HOST goes,
// the help names each one, and setup and the hook take each one (and nothing else).
TEST(CliCompletions, EveryHostOfTheTableIsOfferedNamedAndTaken) {
  test::TempHome home{test::set_dwy_home};
  const auto bash = *cli::completion_script("bash", cli::command_table());
  const auto zsh = *cli::completion_script("zsh", cli::command_table());
  const auto powershell = *cli::completion_script("powershell", cli::command_table());
  const std::string setup_help = test::vyn_cli({"help", "setup"}).out;
  const std::string hook_help = test::vyn_cli({"help", "hook"}).out;
  ASSERT_FALSE(cli::hosts().empty());
  for (const auto& row : cli::hosts()) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    const std::regex word("(^| |'|\\()" + name + "( |'|\\)|$)");
    EXPECT_TRUE(std::regex_search(line_after(bash, "_vyn_hosts=\"", '"'), word));
    EXPECT_TRUE(std::regex_search(line_after(powershell, "$script:VynHosts = ", '\n'), word));
    EXPECT_TRUE(std::regex_search(line_after(zsh, "        '1:HOST:", '\''), word));
    EXPECT_TRUE(std::regex_search(line_after(setup_help, "  HOST  ", '\n'),
                                  std::regex("\\b" + name + "\\b")))
        << setup_help;
    EXPECT_TRUE(std::regex_search(line_after(hook_help, "  --host HOST  ", '\n'),
                                  std::regex("\\b" + name + "\\b")))
        << hook_help;
    auto hook = test::vyn_cli_fed({"hook", "session-end", "--host", name}, "{}", {});
    EXPECT_EQ(hook.code, 0) << hook.err;
  }
  for (auto event : cli::HOOK_EVENTS) {
    EXPECT_TRUE(has_text(line_after(hook_help, "  EVENT  ", '\n'), std::string(event))) << event;
  }
  EXPECT_EQ(test::vyn_cli({"setup", "cursor", "--dry-run"}).code, 2);
  EXPECT_EQ(test::vyn_cli_fed({"hook", "session-end", "--host", "cursor"}, "{}", {}).code, 2);
}

// Drives the bash completion as bash does: what <TAB> at the end of `line` offers, sorted,
// one line.
constexpr const char* BASH_DRIVER = R"SH(
source "$1"
read -r -a COMP_WORDS <<<"$3"
[[ $3 == *" " ]] && COMP_WORDS+=("")
COMP_WORDS[0]=$2
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_vyn
printf "%s\n" "${COMPREPLY[@]}" | sort | xargs
)SH";

TEST(CliCompletions, BashCompletesRingAndSetupFromItsScript) {
  if (platform::is_windows()) GTEST_SKIP() << "needs bash and a POSIX shell";
  if (test::vyn_shell("command -v bash").code != 0) GTEST_SKIP() << "bash is not installed";
  test::TempHome home{test::set_dwy_home};
  for (const char* id : {"alice", "bob"}) {
    test::make_perch(home.vynery() / id, test::info_json(id));
  }
  test::TempDir dir;
  const auto script = dir.path() / "vyn.bash";
  const auto driver = dir.path() / "driver.bash";
  test::write_file(script, *cli::completion_script("bash", cli::command_table()));
  test::write_file(driver, BASH_DRIVER);
  auto completes = [&](const std::string& line) {
    auto run = test::vyn_shell("bash '" + driver.string() + "' '" + script.string() +
                               "' \"$VYN\" '" + line + "'");
    EXPECT_EQ(run.err, "");
    return run.out;
  };

  const Command* ring = cli::find_command(cli::command_table(), "ring");
  ASSERT_NE(ring, nullptr);
  std::set<std::string> long_options;
  for (const auto& option : options_of(*ring)) {
    for (const auto& name : option.names) {
      if (name.starts_with("--")) long_options.insert(name);
    }
  }
  std::string expected;
  for (const auto& name : long_options) expected += (expected.empty() ? "" : " ") + name;
  EXPECT_EQ(completes("vyn ring --"), expected + "\n");
  EXPECT_EQ(completes("vyn ring "), "alice bob\n");
  EXPECT_EQ(completes("vyn ring --from a"), "alice\n");
  EXPECT_EQ(completes("vyn ring --timeout 5 b"), "bob\n");
  EXPECT_EQ(completes("vyn ring bob "), "\n");
  EXPECT_EQ(completes("vyn ri"), "ring\n");
  EXPECT_EQ(completes("vyn setup "), "claude codex gemini\n");
  EXPECT_EQ(completes("vyn setup --user c"), "claude codex\n");
}

TEST(CliCompletions, ZshReadsItsScript) {
  if (platform::is_windows()) GTEST_SKIP() << "needs a POSIX shell";
  if (test::vyn_shell("command -v zsh").code != 0) GTEST_SKIP() << "zsh is not installed";
  test::TempDir dir;
  const auto script = dir.path() / "_vyn";
  test::write_file(script, *cli::completion_script("zsh", cli::command_table()));
  auto checked = test::vyn_shell("zsh -n '" + script.string() + "'");
  EXPECT_EQ(checked.code, 0) << checked.err;
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
