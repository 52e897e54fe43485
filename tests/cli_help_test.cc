// The tool's words about itself: every command's help in the layout of the tool's help,
// suggestions for mistyped options, ranges said in words, and the man page made from the same
// definitions.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

using test::lines_of;
using test::vyn_cli;

// Runs the vyn tool and compares what it prints about itself with what it prints elsewhere, so the
// expected lists of commands and options come largely from the tool's own output. The text of `vyn
// help` is cut into sections, those give the command names, and each name then drives a further
// run of `vyn help NAME` or a search in the man page. Options parsed from a command's help are the
// yardstick for that command's part of the man page. Mistyped options and values out of range are
// checked against exact error texts.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The entries of the section `title` of a help text: first word of each indented line, with
// the rest of the line.
std::map<std::string, std::string> section(const std::string& help, const std::string& title) {
  std::map<std::string, std::string> entries;
  bool in = false;
  for (const auto& line : lines_of(help)) {
    // The heading must match the whole line. A line that is not indented by two spaces, a blank
    // one included, closes the section again.
    if (line == title + ":") {
      in = true;
    } else if (in && line.starts_with("  ")) {
      // A gap of two spaces splits the name from the rest, so single spaces may stand inside a
      // name: "  --max N  Text" gives the key "--max N" and the value "  Text", padding included.
      // A line without such a gap makes the last substr throw std::out_of_range, and one indented
      // by four or more gives an empty key.
      auto name_end = line.find("  ", 2);
      entries[line.substr(2, name_end - 2)] = line.substr(name_end);
    } else {
      in = false;
    }
  }
  return entries;
}

// The help's groups of commands, as `vyn help` heads them.
const std::vector<std::string> GROUPS{"Talking", "Agents", "Hosts", "Health", "Help"};

// Every command `vyn help` lists, with its summary, from all of its groups.
std::map<std::string, std::string> listed_commands(const std::string& help) {
  std::map<std::string, std::string> entries;
  // merge leaves an entry behind when its key is already there, so a command listed under two
  // groups keeps the summary of the first.
  for (const auto& group : GROUPS) entries.merge(section(help, group));
  return entries;
}

std::vector<std::string> commands() {
  std::vector<std::string> names;
  for (const auto& [entry, summary] : listed_commands(vyn_cli({"help"}).out)) {
    // An entry may carry its arguments after the name; the cut at the first space leaves the bare
    // command. Without a space, find gives npos and the whole entry stays.
    names.push_back(entry.substr(0, entry.find(' ')));
  }
  return names;
}

// Each option's names without its value: "-h, --help" gives "-h" and "--help".
std::vector<std::string> option_names(const std::string& entry) {
  std::vector<std::string> names;
  // Lowercase letters alone may follow the dashes, so the value drops out: "--timeout SECS" gives
  // just "--timeout".
  std::regex name("-{1,2}[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(entry.begin(), entry.end(), name);
       it != std::sregex_iterator(); ++it) {
    names.push_back(it->str());
  }
  return names;
}

TEST(CliHelp, EveryCommandsHelpReadsAsTheToolsHelp) {
  test::TempHome home{test::set_dwy_home};
  auto main_help = vyn_cli({"help"});
  std::map<std::string, std::string> summaries;
  for (const auto& [entry, summary] : listed_commands(main_help.out)) {
    summaries[entry.substr(0, entry.find(' '))] = summary;
  }
  // Had the listing not been parsed, the loop over the commands would have nothing to check and
  // would pass; these two names guard against that.
  ASSERT_TRUE(summaries.contains("history"));
  ASSERT_TRUE(summaries.contains("help"));
  // Grouped as a person looks for them, every command once.
  EXPECT_EQ(section(main_help.out, "Hosts").size(), 3u) << main_help.out;
  EXPECT_FALSE(contains(main_help.out, "Other commands:")) << main_help.out;
  for (const auto& command : commands()) {
    SCOPED_TRACE(command);
    auto help = vyn_cli({"help", command});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    if (command != "help") {
      EXPECT_EQ(help.out, vyn_cli({command, "--help"}).out);
    }
    // The summary still has the column padding that section() keeps, so it is stripped before the
    // comparison. The listing shows the summary without its full stop, which the command's own
    // help adds.
    std::string summary = summaries[command].substr(summaries[command].find_first_not_of(' '));
    EXPECT_TRUE(help.out.starts_with(summary + ".\n\nUsage: vyn " + command)) << help.out;
    auto options = section(help.out, "Options");
    EXPECT_TRUE(options.contains("-h, --help")) << help.out;
    EXPECT_TRUE(contains(options["-h, --help"], "Show this help")) << help.out;
    EXPECT_TRUE(contains(help.out, "\nExit status: 0 ")) << help.out;
    // The accepted forms are a long option with an optional one-letter name before it, then an
    // optional value in capitals or a second long name: "-h, --help" and "--timeout SECS" both
    // match.
    for (const auto& [entry, description] : options) {
      // A value is named in capitals, as the README names it: --timeout SECS.
      EXPECT_TRUE(std::regex_match(entry, std::regex("(-[a-zA-Z], )?--[a-z-]+( [A-Z]+)?"
                                                     "(, --[a-z-]+)?")))
          << entry;
      EXPECT_FALSE(std::regex_search(entry, std::regex("INT|UINT|FLOAT|NONNEGATIVE|:"))) << entry;
    }
    EXPECT_FALSE(contains(help.out, "Print this help message"))
        << help.out;  // It ends with what a person would type.
    // The heading with its two line feeds is 11 characters long, so the text starts at the first
    // example. If the heading is absent, npos + 11 wraps round to 10 and the slice starts near the
    // top of the help, where the next check is meant to fail.
    auto examples = help.out.substr(help.out.rfind("\nExamples:\n") + 11);
    EXPECT_TRUE(examples.starts_with("  $ vyn ") || examples.starts_with("  $ VYN=") ||
                examples.starts_with("  $ claude ") || examples.starts_with("  $ echo "))
        << help.out;
  }
  auto listen = section(vyn_cli({"help", "listen"}).out, "Options");
  EXPECT_TRUE(listen.contains("--timeout SECS"));
  EXPECT_TRUE(listen.contains("--exec CMD"));
  EXPECT_TRUE(section(vyn_cli({"help", "recv"}).out, "Options").contains("--max N"));
  EXPECT_TRUE(section(vyn_cli({"help", "send"}).out, "Options").contains("--from ID"));
}

TEST(CliHelp, MistypedOptionsAndValuesOutOfRangeAreSaidInWords) {
  test::TempHome home{test::set_dwy_home};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The expected text names the upper bound just where the value is too large: -1, 1.5 and "many"
  // get the lower bound alone, while 1 followed by 400 zeros or 99999999999 gets both ends of the
  // range.
  const std::vector<Case> cases{
      {{"listen", "--timout", "3"},
       "vyn: listen: unknown option '--timout' (did you mean --timeout?)\n"},
      {{"recv", "--peak"}, "vyn: recv: unknown option '--peak' (did you mean --peek?)\n"},
      {{"doctor", "--problem"},
       "vyn: doctor: unknown option '--problem' (did you mean --problems?)\n"},
      {{"send", "bob", "hi", "--bogus=1"},
       "vyn: send: unknown option '--bogus' (see 'vyn help send')\n"},
      {{"recv", "--max", "-1"}, "vyn: recv: --max takes a whole number from 0\n"},
      {{"recv", "--max=many"}, "vyn: recv: --max takes a whole number from 0\n"},
      {{"recv", "--max", "1" + std::string(400, '0')},
       "vyn: recv: --max takes a whole number from 0 to 9223372036854775807\n"},
      {{"listen", "--timeout", "1.5"}, "vyn: listen: --timeout takes a whole number from 0\n"},
      {{"ring", "bob", "hi", "--timeout", "99999999999"},
       "vyn: ring: --timeout takes a whole number from 0 to 2147483647\n"},
      {{"recv", "--retention", "0"}, "vyn: recv: --retention takes a whole number from 1\n"},
      {{"history", "--since", "3x"},
       "vyn: history: --since takes a duration such as 90s, 30m, 2h or 7d\n"},
  };
  for (const auto& c : cases) {
    // The trace reads the second argument as well, so each case needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto result = vyn_cli(c.args);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.code, 2);
  }
  // A word after "--" is the command's, not an option.
  auto body = vyn_cli({"send", "nobody", "--", "--timout"});
  // Only the wording is checked, since this send may fail for another reason: no perch was made
  // for nobody.
  EXPECT_FALSE(contains(body.err, "unknown option")) << body.err;
}

// The man page's text with roff's escapes and fonts undone.
std::string plain_roff(std::string text) {
  // With the fonts removed first and the dashes restored next, \fB\-\-max\fR becomes --max, which
  // can then be compared with the help's spelling.
  text = std::regex_replace(text, std::regex(R"(\\f[BIR])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  return std::regex_replace(text, std::regex(R"(\\&)"), "");
}

TEST(CliHelp, TheManPageHasEveryCommandWithEachOfItsOptions) {
  test::TempHome home{test::set_dwy_home};
  auto man = vyn_cli({"--man"});
  ASSERT_EQ(man.code, 0) << man.err;
  const std::string page = plain_roff(man.out);
  EXPECT_TRUE(page.starts_with(".TH VYN \"1\"")) << page.substr(0, 80);
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS",
                              "\"EXIT STATUS\"", "ENVIRONMENT", "FILES", "EXAMPLES"}) {
    EXPECT_TRUE(contains(page, std::string("\n.SH ") + heading + "\n")) << heading;
  }
  // The slice runs on to the end of the page. The heading check above does not stop the test, so a
  // missing heading would make substr throw here.
  const std::string environment = page.substr(page.find(".SH ENVIRONMENT"));
  for (const char* variable : {"VYN", "DWY_HOME", "VYN_SESSION_ID", "NO_COLOR", "LOCALAPPDATA",
                               "USERPROFILE", "XDG_DATA_HOME", "HOME"}) {
    EXPECT_TRUE(contains(environment, std::string(".B ") + variable + "\n")) << variable;
  }
  const std::string files = page.substr(page.find(".SH FILES"));
  for (const char* file : {"spool.db", "history.db", "info.json", "settings.json", ".registry"}) {
    EXPECT_TRUE(contains(files, file)) << file;
  }
  EXPECT_TRUE(contains(page, "$ vyn ring alice \"can you review PR 12?\"\non it:"));

  for (const auto& command : commands()) {
    SCOPED_TRACE(command);
    // The closing quote keeps one command's heading from matching a longer name that starts the
    // same way.
    auto start = page.find(".SS \"vyn " + command + "\"\n");
    ASSERT_NE(start, std::string::npos);
    // The next .SS or .SH heading ends the part. After the last heading find gives npos, and
    // substr cuts the huge length down to what is left of the page.
    auto end = page.find("\n.S", start + 1);
    const std::string part = page.substr(start, end - start);
    EXPECT_TRUE(contains(part, "\nSynopsis:\n.B vyn " + command)) << part;
    EXPECT_TRUE(contains(part, "\nExit status: 0 ")) << part;
    for (const auto& [entry, description] : section(vyn_cli({"help", command}).out, "Options")) {
      for (const auto& name : option_names(entry)) {
        // Single names are looked up besides the whole entry below, so a failure tells which
        // spelling is absent: "-h, --help" is searched as -h, as --help and then as one bold line.
        EXPECT_TRUE(contains(part, name)) << name;
      }
      EXPECT_TRUE(contains(part, ".B " + entry + "\n")) << entry;
    }
  }
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
