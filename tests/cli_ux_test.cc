// The vyn tool's everyday edges: usage errors, output that cannot be written, text a
// terminal can trust, doctor for people, a body from a pipe, a stop that says what it did or
// would do, and error messages that name what they are about.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "common/spool.h"
#include "common/types.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/display.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::vyn_cli;
using test::vyn_shell;

// Checks the vyn tool as a person or a script meets it: wrong arguments, failed writes, odd names
// in tables, repairs, piped bodies and stops. Tests set up a temporary home, run the tool directly
// or through a POSIX shell, and compare its streams, its exit status and the files left behind.
// Where behaviour depends on a terminal, the same command runs once on pipes and once under
// script(1), which supplies a pseudo-terminal. Tests that need such shell features are skipped on
// Windows. Several tests pair a text for people with its JSON form, which must keep the data
// unchanged.
std::string own_pid_text() { return std::to_string(platform::current_pid()); }

bool includes_text(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CliUsage, MisusesSayWhatIsWrongAndExitTwo) {
  test::TempHome home{test::set_dwy_home};
  // bob is online with a ready marker, so that a misuse which still carried out its stop would
  // leave a trace to check.
  test::make_perch(home.vynery() / "bob", test::info_json("bob", "listener", own_pid_text()), true);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A near miss gets a suggestion and a word close to no command gets a pointer to the help. For a
  // body that starts with a dash the message repeats the word as typed, and in the ring case -v is
  // singled out although --from and --timeout with their values stand around it.
  const std::vector<Case> cases{
      {{"sned", "bob", "hi"}, "vyn: 'sned' is not a vyn command. Did you mean send?\n"},
      {{"lst"}, "vyn: 'lst' is not a vyn command. Did you mean list?\n"},
      {{"docter", "--fix"}, "vyn: 'docter' is not a vyn command. Did you mean doctor?\n"},
      {{"foo", "send", "bob", "hi"}, "vyn: 'foo' is not a vyn command. See 'vyn --help'.\n"},
      {{"help", "sotp"}, "vyn: 'sotp' is not a vyn command. Did you mean stop?\n"},
      {{"--bogus"}, "vyn: unknown option '--bogus' (see 'vyn --help')\n"},
      {{"--jsn", "list"}, "vyn: unknown option '--jsn' (did you mean --json?)\n"},
      {{"send", "bob", "-x"},
       "vyn: send: a message that starts with '-' goes after '--' (vyn send TARGET -- -x ...), "
       "or give - to read it from standard input\n"},
      {{"ring", "bob", "--from", "al", "-v", "--timeout", "1"},
       "vyn: ring: a message that starts with '-' goes after '--' (vyn ring TARGET -- -v ...), "
       "or give - to read it from standard input\n"},
      {{"stop", "bob", "--all"}, "vyn: stop takes an ID or --all, not both (got ID 'bob')\n"},
      {{"--json", "home"}, "vyn: home has no JSON form; leave out --json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto result = vyn_cli(c.args);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.code, 2);
  }
  EXPECT_TRUE(fs::exists(home.vynery() / "bob" / "ready")) << "no misuse stops anything";

  // Without arguments the usage goes to standard output, unlike the misuses above, but the exit
  // status is still 2.
  auto bare = vyn_cli({});
  EXPECT_TRUE(includes_text(bare.out, "Usage: vyn")) << bare.out;
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(bare.code, 2);
}

TEST(CliUsage, HelpVersionAndJsonOnEitherSideOfTheCommand) {
  test::TempHome home{test::set_dwy_home};
  auto help = vyn_cli({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, vyn_cli({"--help"}).out);
  for (const char* command : {"send", "list", "stop", "doctor", "home", "help"}) {
    // The line feed and the two spaces tie the name to the start of a row in the list of commands,
    // so a mention in running text does not count.
    EXPECT_TRUE(includes_text(help.out, std::string("\n  ") + command + " ")) << command;
  }
  auto send_help = vyn_cli({"help", "send"});
  EXPECT_EQ(send_help.code, 0);
  EXPECT_TRUE(includes_text(send_help.out, "--from")) << send_help.out;
  EXPECT_TRUE(includes_text(send_help.out, "standard input")) << send_help.out;
  // The two ways to ask for a command's help must give identical text, so a change to one has to
  // reach the other.
  EXPECT_EQ(send_help.out, vyn_cli({"send", "--help"}).out);

  auto short_version = vyn_cli({"-V"});
  EXPECT_EQ(short_version.code, 0);
  EXPECT_TRUE(short_version.out.starts_with("vyn ")) << short_version.out;
  EXPECT_EQ(short_version.out, vyn_cli({"--version"}).out);

  // --json is accepted before and after the command and must have the same effect in both places.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--json", "list"}, {"list", "--json"}}) {
    auto result = vyn_cli(args);
    EXPECT_EQ(result.out, "{\"online\":[],\"offline\":[]}\n") << args[0];
    EXPECT_EQ(result.code, 0);
  }
}

TEST(CliOutput, StandardOutputThatCannotBeWrittenIsAnErrorButAClosedPipeIsNot) {
  if (platform::is_windows()) GTEST_SKIP() << "needs /dev/full and a POSIX shell";
  test::TempHome home{test::set_dwy_home};
  for (const char* command : {"list", "list --json", "home", "help"}) {
    SCOPED_TRACE(command);
    // Opening /dev/full works, but writes to it fail with ENOSPC. Buffered output meets that error
    // when it is flushed, so the tool must check the flush as well before it settles its exit
    // status.
    auto full = vyn_shell("\"$VYN\" " + std::string(command) + " >/dev/full");
    EXPECT_EQ(full.err, "vyn: cannot write to standard output: No space left on device\n");
    EXPECT_EQ(full.code, 2);
  }
  // The reader is gone before vyn writes; with SIGPIPE ignored the write fails with EPIPE.
  auto closed =
      vyn_shell("trap '' PIPE; { sleep 0.3; \"$VYN\" list; echo \"exit $?\" >&2; } | true");
  // The status is echoed to standard error because standard output leads into the closed pipe. The
  // short sleep gives the reader, `true`, time to end before the tool writes.
  EXPECT_EQ(closed.err, "exit 0\n");
}

// Perch names as other programs may write them, one per row of the table.
class CliDisplay : public ::testing::Test {
 protected:
  void add(const std::string& id) {
    // The record says "x" whatever the directory is called, so the names that appear in the
    // listing must come from the directory.
    test::make_perch(home_.vynery() / id, test::info_json("x", "listener", own_pid_text()), true);
  }
  test::TempHome home_{test::set_dwy_home};
};

TEST_F(CliDisplay, WideAndCombiningIdsKeepTheColumnsAligned) {
  // Bytes, characters and columns all differ here: the three CJK characters take 9 bytes and 6
  // columns, and the accented word takes 7 bytes and 5 columns. The literal is split after \x81
  // because a hex escape goes on for as long as hex digits follow, and c is one.
  const std::vector<std::string> ids{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // three CJK
                                     "e\xCC\x81"
                                     "cole",  // combining accent
                                     "plain-agent"};
  for (const auto& id : ids) add(id);
  auto result = vyn_cli({"list"});
  ASSERT_EQ(result.code, 0);
  auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), ids.size() + 1) << result.out;
  // The text before STATE is measured in terminal columns; a byte offset would differ from row to
  // row with these ids.
  const auto state_column = display_width(lines[0].substr(0, lines[0].find("STATE")));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The state "listener" marks where the second column starts in each row, and none of the ids
    // contains that word.
    EXPECT_EQ(display_width(lines[i].substr(0, lines[i].find("listener"))), state_column)
        << lines[i];
  }
}

TEST_F(CliDisplay, ControlCharactersAreEscapedForPeopleAndKeptInJson) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows file names cannot hold control characters";
  // On a terminal this sequence clears the screen if it is printed raw.
  const std::string evil = "evil\x1b[2J";
  const std::string split = "two\nrows";
  add(evil);
  add(split);
  // The bytes are U+202E, which makes a terminal with bidirectional text show what follows from
  // right to left. The literal is split because f would otherwise be read as part of the hex
  // escape.
  add("bidi\xE2\x80\xAE"
      "fdp.exe");

  auto human = vyn_cli({"list"});
  ASSERT_EQ(human.code, 0);
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << human.out;
  // One header and three rows: the line feed inside a name must not start a row of its own.
  EXPECT_EQ(lines_of(human.out).size(), 4u) << human.out;
  // The space after each escaped name shows that the cell ends there.
  EXPECT_TRUE(includes_text(human.out, "evil\\x1b[2J ")) << human.out;
  EXPECT_TRUE(includes_text(human.out, "two\\nrows ")) << human.out;
  EXPECT_TRUE(includes_text(human.out, "bidi\\u202efdp.exe ")) << human.out;

  auto json = nlohmann::json::parse(vyn_cli({"list", "--json"}).out);
  std::vector<std::string> ids;
  for (const auto& entry : json["online"]) ids.push_back(entry["id"]);
  // Parsing undoes JSON's own escapes, so the ids must come back as the exact bytes of the
  // directory names.
  EXPECT_NE(std::find(ids.begin(), ids.end(), evil), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), split), ids.end());

  // vyn's listener that acknowledges nothing (there is none here) gets it in its spool.
  auto sent = vyn_cli({"send", evil, "hi"});
  // The confirmation of a send escapes the target just as the table does.
  EXPECT_EQ(sent.out, "queued for evil\\x1b[2J (not listening; it picks the message up later)\n");
}

TEST(CliDoctor, ProblemsShowsOnlyWarnAndFailRowsAndTheSummary) {
  test::TempHome home{test::set_dwy_home};
  // With the layout complete its row passes, so there is at least one pass row for the flags to
  // leave out.
  for (const char* dir : {"vynery", "vethras/tracked", "pulses", "status", "logs_latest"}) {
    fs::create_directories(home.home() / dir);
  }
  const auto stray = home.vynery() / "stray";
  fs::create_directories(stray);
  // The age is set after the directory is made, since making it stamps it with the current time.
  test::set_mtime(stray, 120);

  auto full = vyn_cli({"doctor"});
  EXPECT_TRUE(includes_text(full.out, "pass  dwy layout")) << full.out;
  const auto full_lines = lines_of(full.out);
  // Rows begin with their status, while the summary begins with a number, so the summary is not
  // counted as a pass row.
  const auto pass_rows =
      std::count_if(full_lines.begin(), full_lines.end(),
                    [](const std::string& line) { return line.starts_with("pass "); });
  for (const char* flag : {"--problems", "--quiet"}) {
    SCOPED_TRACE(flag);
    auto problems = vyn_cli({"doctor", flag});
    EXPECT_EQ(problems.code, full.code);
    auto lines = lines_of(problems.out);
    ASSERT_GE(lines.size(), 3u) << problems.out;
    // Nothing but the pass rows may go: a full report of 12 lines with 9 pass rows must leave 3.
    EXPECT_EQ(lines.size(), full_lines.size() - static_cast<std::size_t>(pass_rows))
        << problems.out;
    EXPECT_TRUE(includes_text(problems.out, "perch:stray")) << problems.out;
    // The last two lines are the summary and the hint, so they are left out. Writing i + 2 <
    // size() avoids a subtraction that would wrap round for a short list.
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("warn ") || lines[i].starts_with("FAIL ")) << lines[i];
    }
    EXPECT_TRUE(includes_text(lines[lines.size() - 2], " pass, ")) << problems.out;
  }
}

TEST(CliDoctor, FixCreatesTheMissingLayoutAsItsSeventhRepair) {
  test::TempHome home{test::set_dwy_home};
  // The tool names the directories in this order, and the two loops below use the same order, as
  // the details are compared as text.
  const std::string all_five = "vynery, vethras/tracked, pulses, status, logs_latest";

  auto report = nlohmann::json::parse(vyn_cli({"doctor", "--json"}).out);
  EXPECT_EQ(report["checks"][0]["detail"], "missing: " + all_five);
  EXPECT_EQ(report["checks"][0]["status"], "fail");
  // The report has to come before the repair in this test, because it needs a home that is still
  // incomplete.
  EXPECT_FALSE(fs::exists(home.home() / "pulses")) << "without --fix nothing is repaired";
  auto human = vyn_cli({"doctor"});
  EXPECT_TRUE(includes_text(human.out, "run `vyn doctor --fix`")) << human.out;

  // The checks before the layout's repair make some directories themselves (which ones
  // depends on what they could do here, e.g. whether git runs), so the row names the rest.
  std::string missing;
  for (const char* dir : {"vynery", "vethras/tracked", "pulses", "status", "logs_latest"}) {
    if (fs::is_directory(home.home() / dir)) continue;
    // Joins the names with commas and without one in front: if just pulses and status are absent,
    // the text becomes "pulses, status".
    missing += (missing.empty() ? "" : ", ") + std::string(dir);
  }
  auto fixed = nlohmann::json::parse(vyn_cli({"doctor", "--fix", "--json"}).out);
  EXPECT_EQ(fixed["checks"][0]["name"], "dwy layout");
  EXPECT_EQ(fixed["checks"][0]["detail"], "created missing: " + missing);
  // A repair that worked is reported as warn rather than pass; the next run, which finds nothing
  // to do, reports pass.
  EXPECT_EQ(fixed["checks"][0]["status"], "warn");
  for (const char* dir : {"vynery", "vethras/tracked", "pulses", "status", "logs_latest"}) {
    EXPECT_TRUE(fs::is_directory(home.home() / dir)) << dir;
  }
  auto again = nlohmann::json::parse(vyn_cli({"doctor", "--json"}).out);
  EXPECT_EQ(again["checks"][0]["status"], "pass");
}

// The words after the target are the body, joined as echo joins them; a body after '--' may
// start with '-'; a target that differs from a perch only in case gets the perch suggested.
TEST(CliSend, TheWordsAfterTheTargetAreTheBody) {
  test::TempHome home{test::set_dwy_home};
  fs::create_directories(home.vynery() / "bob");
  // The option after the words must not end up in the body, and its value becomes the sender that
  // recv shows.
  auto words = vyn_cli({"send", "bob", "hello", "there", "friend", "--from", "al"});
  EXPECT_EQ(words.code, 0) << words.err;
  // Without the "--" the word -5 would be refused as an option, as the usage test shows for -x.
  auto dashed = vyn_cli({"send", "bob", "--", "-5", "degrees"});
  EXPECT_EQ(dashed.code, 0) << dashed.err;
  auto recv = vyn_cli({"recv", "bob"});
  auto lines = lines_of(recv.out);
  ASSERT_EQ(lines.size(), 2u) << recv.out;
  // Only the end of the line is compared, because the time in front of it changes with each run.
  EXPECT_TRUE(lines[0].ends_with("Z  #1 al: hello there friend")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": -5 degrees")) << lines[1];

  auto cased = vyn_cli({"send", "Bob", "hi"});
  EXPECT_EQ(cased.out, "no perch for Bob (did you mean bob?)\n");
  EXPECT_EQ(cased.code, 1);
  std::vector<std::string> perches;
  // The names are read from the directory instead of asking whether Bob exists: a file system that
  // ignores case would say yes because of bob.
  for (const auto& entry : fs::directory_iterator(home.vynery())) {
    if (entry.is_directory()) perches.push_back(entry.path().filename().string());
  }
  // directory_iterator gives the entries in no particular order.
  std::sort(perches.begin(), perches.end());
  EXPECT_EQ(perches, (std::vector<std::string>{"al", "bob"}))
      << "no perch made for Bob; the sender al has its mailbox";
}

// A filter that leaves nothing says which perches there are none of, not "no perches".
TEST(CliListFilters, AFilterThatLeavesNothingSaysWhatItLeftOut) {
  test::TempHome home{test::set_dwy_home};
  fs::create_directories(home.vynery() / "bob");
  EXPECT_EQ(vyn_cli({"list", "--live-only"}).out, "no live perches\n");
  // With both filters given, the message names both, in the order in which the words read.
  EXPECT_EQ(vyn_cli({"list", "--online-only", "--live-only"}).out, "no online live perches\n");
  // fs::remove deletes a directory only while it is empty and throws otherwise, so the two
  // listings above must not have written anything into it.
  fs::remove(home.vynery() / "bob");
  EXPECT_EQ(vyn_cli({"list"}).out, "no perches\n");
}

// recv with nothing pending exits 1 either way; only a person at a terminal is told why.
TEST(CliRecv, NothingPendingIsSaidOnATerminalOnly) {
  if (platform::is_windows()) GTEST_SKIP() << "gives the tool a terminal through script(1)";
  test::TempHome home{test::set_dwy_home};
  fs::create_directories(home.vynery() / "bob");
  // On pipes the exit status is the whole answer, and both streams must stay empty so that a
  // script sees no stray text.
  auto piped = vyn_cli({"recv", "bob"});
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.out + piped.err, "");
  // The outer double quotes let the first shell fill in $VYN, while \$? is kept for the shell
  // inside script(1), so the echoed number is the tool's own exit status.
  auto terminal = vyn_shell("script -qec \"'$VYN' recv bob; echo exit \\$?\" /dev/null");
  EXPECT_TRUE(includes_text(terminal.out, "vyn: no messages for bob")) << terminal.out;
  EXPECT_TRUE(includes_text(terminal.out, "exit 1")) << terminal.out;
}

// whoami without VYN tells a person at a terminal how to pick an id; a script keeps its error.
TEST(CliWhoami, WithoutAnIdAPersonIsToldHowToPickOne) {
  if (platform::is_windows()) GTEST_SKIP() << "gives the tool a terminal through script(1)";
  test::TempHome home{test::set_dwy_home};
  // Removes a VYN that the person running the tests may have set, since whoami would answer with
  // it.
  test::ScopedEnv no_agent{"VYN", std::nullopt};
  auto piped = vyn_cli({"whoami"});
  EXPECT_EQ(piped.code, 2);
  EXPECT_EQ(piped.err, "vyn: VYN is not set\n");
  // In this command line $VYN stands for the path of the tool, yet the tool is expected to say
  // that VYN is not set. The path must therefore not reach it as its own id.
  auto terminal = vyn_shell("script -qec \"'$VYN' whoami; echo exit \\$?\" /dev/null");
  EXPECT_TRUE(includes_text(terminal.out,
                            "vyn: you have no id here (VYN is not set). Pick one for yourself, for "
                            "example: export VYN=me (then vyn recv me, vyn chat ID)"))
      << terminal.out;
  EXPECT_TRUE(includes_text(terminal.out, "exit 2")) << terminal.out;
}

// `vyn mcp` typed at a terminal says in one line what it is for; started by a host, on pipes,
// it says nothing.
TEST(CliMcp, ATerminalIsToldThatAHostStartsTheServer) {
  if (platform::is_windows()) GTEST_SKIP() << "gives the tool a terminal through script(1)";
  test::TempHome home{test::set_dwy_home};
  // The input is empty, so the server meets the end of its input at once and must leave with
  // status 0.
  auto piped = test::vyn_cli_fed({"mcp", "--id", "bob"}, "", {});
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.err, "");
  // The timeout ends the run if the server does not stop by itself; without it a hang would block
  // the whole test program.
  auto typed = vyn_shell("timeout 20 script -qec \"'$VYN' mcp --id bob\" /dev/null </dev/null");
  EXPECT_TRUE(includes_text(typed.out,
                            "vyn: mcp is started by a coding-agent host, which talks "
                            "to it on standard input and output: register it with "
                            "vyn setup HOST"))
      << typed.out;
  // Exactly one line feed means the hint is a single line and that nothing else was printed on the
  // terminal.
  EXPECT_EQ(std::count(typed.out.begin(), typed.out.end(), '\n'), 1) << typed.out;
}

TEST(CliSend, DashReadsTheBodyFromStandardInput) {
  if (platform::is_windows()) GTEST_SKIP() << "feeds standard input through a POSIX shell";
  test::TempHome home{test::set_dwy_home};
  fs::create_directories(home.vynery() / "away");

  // The text ends with a line feed and its second line is indented, so the row read at the end
  // shows which white space is dropped and which is kept.
  auto piped = vyn_shell("printf 'first line\\n  second line\\n' | \"$VYN\" send away - --json");
  EXPECT_EQ(piped.out, "{\"target\":\"away\",\"status\":\"queued\",\"queued\":true}\n");
  EXPECT_EQ(piped.code, 0);
  // Input that ends at once counts as an empty message, so it exits 1 like a blank body and not 2
  // like an error.
  auto empty = vyn_shell("\"$VYN\" send away - </dev/null");
  EXPECT_EQ(empty.code, 1);
  EXPECT_TRUE(includes_text(empty.out, "empty message")) << empty.out;
  // Standard input that cannot be read (a directory) sends nothing and is a usage error.
  for (const char* command : {"send", "ring"}) {
    // Opening / for reading works, but reading from it fails with EISDIR, so the error appears
    // inside the tool and not in the shell.
    auto unreadable = vyn_shell("\"$VYN\" " + std::string(command) + " away - --from me </");
    EXPECT_EQ(unreadable.err, "vyn: cannot read standard input: Is a directory\n") << command;
    EXPECT_EQ(unreadable.out, "") << command;
    EXPECT_EQ(unreadable.code, 2) << command;
  }

  // The spool is read after the empty and the unreadable sends, so a single row also proves that
  // neither of them queued anything.
  auto db = open_spool(home.vynery() / "away");
  ASSERT_TRUE(db.has_value());
  auto query = db->prepare("SELECT body FROM messages ORDER BY rowid");
  ASSERT_TRUE(query.has_value());
  std::vector<std::string> bodies;
  while (query->step().value_or(false)) bodies.push_back(query->column_text(0).value_or("?"));
  // The line feed that ends the text goes; the lines and their indentation stay.
  EXPECT_EQ(bodies, std::vector<std::string>{"first line\n  second line"});
}

TEST(CliStop, DryRunListsThePlanAndTouchesNothing) {
  test::TempHome home{test::set_dwy_home};
  // A separate process that really runs is needed here. With the pid of the test itself, a dry run
  // that did terminate something would end the tests instead of failing one.
  auto sleeper = test::start_sleeper();
  const auto alpha = home.vynery() / "alpha";
  const auto worker = home.vynery() / "worker";
  test::make_perch(alpha, test::info_json("alpha", "listener", std::to_string(sleeper.pid())),
                   true);
  // A perch in the state working with a dead process is planned for removal, while the listener
  // alpha would lose just its markers.
  test::make_perch(worker, test::info_json("worker", "working", std::to_string(test::dead_pid())),
                   true);

  auto human = vyn_cli({"stop", "--all", "--dry-run"});
  EXPECT_EQ(human.code, 0);
  auto lines = lines_of(human.out);
  ASSERT_EQ(lines.size(), 3u) << human.out;
  // The ids are padded to the longest one plus two spaces: alpha has 5 letters and worker 6, so
  // alpha is followed by 3 spaces and worker by 2.
  EXPECT_TRUE(includes_text(
      human.out, "alpha   terminate pid " + std::to_string(sleeper.pid()) + ", clear its markers"))
      << human.out;
  EXPECT_TRUE(includes_text(human.out, "worker  remove its perch")) << human.out;

  auto json = nlohmann::json::parse(vyn_cli({"stop", "--all", "--dry-run", "--json"}).out);
  EXPECT_EQ(json["mode"], "all");
  EXPECT_EQ(json["dry_run"], true);
  std::vector<std::pair<std::string, std::string>> actions;
  for (const auto& entry : json["perches"]) actions.emplace_back(entry["id"], entry["action"]);
  // Sorting makes the comparison independent of the order in which the plan names the perches.
  std::sort(actions.begin(), actions.end());
  using Action = std::pair<std::string, std::string>;
  EXPECT_EQ(actions, (std::vector<Action>{{"alpha", "clear"}, {"worker", "remove"}}));

  // An id without a perch is an answer in a dry run too, and asking about it must not create the
  // directory, which the last check confirms.
  auto single = vyn_cli({"stop", "ghost", "--dry-run"});
  EXPECT_TRUE(includes_text(single.out, "ghost  no perch, nothing running")) << single.out;

  EXPECT_TRUE(pid_alive(sleeper.pid())) << "nothing was terminated";
  EXPECT_TRUE(fs::exists(alpha / "ready"));
  EXPECT_TRUE(fs::exists(worker / "info.json"));
  EXPECT_FALSE(fs::exists(home.vynery() / "ghost"));
}

TEST(CliStop, SingleStopSaysWhenThereWasNothingToStop) {
  test::TempHome home{test::set_dwy_home};
  // The process is dead but the record and the ready marker are still there, so stopping alice has
  // something to clear and counts as a stop.
  test::make_perch(home.vynery() / "alice",
                   test::info_json("alice", "listener", std::to_string(test::dead_pid())), true);
  // A mistyped id stops nothing, and the exit status says so.
  auto nothing = vyn_cli({"stop", "nosuch"});
  EXPECT_EQ(nothing.out, "no perch for nosuch and nothing running: nothing stopped\n");
  EXPECT_EQ(nothing.code, 1);
  auto json = vyn_cli({"stop", "nosuch", "--json"});
  // The JSON has the same shape as after a stop that did something, so a script has to read the
  // exit status to tell the two apart.
  EXPECT_EQ(json.out, "{\"stopped\":[\"nosuch\"],\"mode\":\"single\"}\n");
  EXPECT_EQ(json.code, 1);
  auto alice = vyn_cli({"stop", "alice"});
  EXPECT_EQ(alice.out, "stopped alice (single)\n");
  EXPECT_EQ(alice.code, 0);
}

// whoami speaks list's words (ONLINE, not LIVE, which is the agent side's state), and an id
// with no perch here is an answer with exit status 1, not a quiet success.
TEST(CliWhoami, SaysOnlineAsListDoesAndThatAnUnknownIdHasNoPerch) {
  test::TempHome home{test::set_dwy_home};
  test::make_perch(home.vynery() / "alice", test::info_json("alice", "listener", own_pid_text()),
                   true);
  test::make_perch(home.vynery() / "bob",
                   test::info_json("bob", "listener", std::to_string(test::dead_pid())), false);
  struct Case {
    std::string id, out;
    int code;
  };
  for (const auto& c : std::vector<Case>{
           {"alice", "alice (online)\n", 0},
           {"bob", "bob (offline)\n", 0},
           {"carol", "carol (no perch here: nothing has listened or received as carol)\n", 1}}) {
    SCOPED_TRACE(c.id);
    // The id is set for this one child process through its environment, so the cases do not affect
    // each other or the test process.
    auto result = test::vyn_cli_fed({"whoami"}, "", {{"VYN", c.id}});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.code, c.code);
  }
  auto list = lines_of(vyn_cli({"list"}).out);
  ASSERT_EQ(list.size(), 3u);
  // The spacing is part of the check: yes belongs to the online column and no to the live column,
  // so alice is online without being live.
  EXPECT_TRUE(list[1].starts_with("alice") && includes_text(list[1], "  yes     no")) << list[1];
}

TEST(CliErrors, NoBaseForTheHomeNamesThisPlatformsVariables) {
  if (platform::is_windows()) GTEST_SKIP() << "the Windows text names LOCALAPPDATA and USERPROFILE";
  // All five variables have to go, since any one of them could supply a base for the home and the
  // command would then succeed.
  test::ScopedEnv dwy("DWY_HOME", std::nullopt);
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv user_home("HOME", std::nullopt);
  auto result = vyn_cli({"list"});
  EXPECT_EQ(result.err,
            "vyn: DWY_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set: "
            "environment variable HOME not found or not valid Unicode\n");
  EXPECT_EQ(result.code, 2);
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
