// The vyn command-line tool, run as a child process against temporary homes.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/spool.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lines_of;
using test::vyn_cli;

// Runs the vyn tool as a child process against a temporary home and checks standard output,
// standard error and exit status together. Tests first lay out perches on disk, with pids of
// running or dead processes, then call the tool and look at its output and at what it left in the
// home or the spool. The exit statuses follow one scheme: 0 for done, 1 for an outcome such as no
// perch or a failed check, and 2 for errors and misuse. Output meant for programs is compared byte
// for byte, and text for people mostly by its key words.
std::string pid_text() { return std::to_string(platform::current_pid()); }

// Takes the list by value, so the caller's arguments stay without the extra one and can be used
// for a second run.
std::vector<std::string> with(std::vector<std::string> args, const std::string& extra) {
  args.push_back(extra);
  return args;
}

// Every home subdirectory the layout check expects, so that a healthy home has no fail row.
void make_full_layout(const fs::path& home) {
  // create_directories also makes the parents, so "vethras/tracked" yields both levels.
  for (const char* dir : {"vynery", "vethras/tracked", "pulses", "status", "logs_latest"}) {
    fs::create_directories(home / dir);
  }
}

TEST(Cli, SendPrintsItsOutcomeAndExitsByStatus) {
  test::TempHome home{test::set_dwy_home};
  fs::create_directories(home.vynery() / "away");                // a perch, not listening
  test::make_perch(home.vynery() / "here", std::nullopt, true);  // ready, no record: live

  struct Case {
    std::string target, body, json;
    int code;
    std::string said;
  };
  // The four cases cover the outcomes in turn: no directory at all, a body that is blank once
  // trimmed, a perch that does not listen, and one that does. Queued counts as success, so it
  // exits 0 just like sent.
  const std::vector<Case> cases{
      {"ghost", "hi", R"({"target":"ghost","status":"no_perch","queued":false})", 1, "no perch"},
      {"away", "   ", R"({"target":"away","status":"empty_message","queued":false})", 1,
       "empty message"},
      {"away", "hello", R"({"target":"away","status":"queued","queued":true})", 0, "queued"},
      {"here", "hello", R"({"target":"here","status":"sent","queued":false})", 0, "sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " / '" + c.body + "'");
    std::vector<std::string> args{"send", c.target, c.body};
    // Each case is sent twice, first for programs and then for people, so its outcome must not
    // depend on an earlier send to the same perch.
    auto json = vyn_cli(with(args, "--json"));
    EXPECT_EQ(json.out, c.json + "\n");
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.code, c.code);

    auto human = vyn_cli(args);
    EXPECT_EQ(lines_of(human.out).size(), 1u) << human.out;
    EXPECT_NE(human.out.find(c.said), std::string::npos) << human.out;
    EXPECT_NE(human.out.find(c.target), std::string::npos) << human.out;
    EXPECT_EQ(human.code, c.code);
  }
  // A send to an unknown id must not create the perch as a side effect, or the next send would
  // find one and queue.
  EXPECT_FALSE(fs::exists(home.vynery() / "ghost"));
}

TEST(Cli, SendSpoolsTheTrimmedBodyWithTheGivenSender) {
  test::TempHome home{test::set_dwy_home};
  fs::create_directories(home.vynery() / "away");
  // The sends are asserted because the comparison of rows at the end needs all three messages, in
  // this order.
  ASSERT_EQ(vyn_cli({"send", "away", "  hi there  ", "--from", "bob"}).code, 0);
  ASSERT_EQ(vyn_cli({"send", "away", "anonymous"}).code, 0);
  // Characters outside every ANSI code page, quotes and backslashes reach the tool as given
  // (on Windows through one UTF-16 command line that the tool splits again).
  const std::string sender = "b\u00f6b-\u65e5";
  // The bird lies outside the 16-bit range and takes two UTF-16 units. The quotes, the backslash
  // before a quote and the one at the very end are the places where splitting a Windows command
  // line could change the text.
  const std::string tricky = "gr\u00fc\u00df \U0001F426 \"a b\" c:\\dir\\ \\\"x\\";
  ASSERT_EQ(vyn_cli({"send", "away", tricky, "--from", sender}).code, 0);

  auto db = open_spool(home.vynery() / "away");
  ASSERT_TRUE(db.has_value());
  // The order by rowid is the order of insertion here, which is what the expected rows assume.
  auto query = db->prepare("SELECT from_id, body FROM messages ORDER BY rowid");
  ASSERT_TRUE(query.has_value());
  std::vector<std::pair<std::string, std::string>> rows;
  // A step that fails ends the loop like the end of the rows does, and the comparison below then
  // shows the rows that are absent.
  while (query->step().value_or(false)) {
    // The "?" marks a column that gave no text, so it cannot be confused with the empty sender
    // expected for the anonymous message.
    rows.emplace_back(query->column_text(0).value_or("?"), query->column_text(1).value_or("?"));
  }
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(rows, (std::vector<Row>{{"bob", "hi there"}, {"", "anonymous"}, {sender, tricky}}));
}

TEST(Cli, SendThatCannotQueuePrintsTheErrorAndExitsTwo) {
  test::TempHome home{test::set_dwy_home};
  test::write_file(home.vynery() / "blocked", "a file where the perch directory should be");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", "blocked", "hello"}, {"send", "blocked", "hello", "--json"}}) {
    // Both forms expect the same plain text on standard error and nothing on standard output, so
    // --json does not turn this error into JSON.
    auto result = vyn_cli(args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "vyn: could not queue the message for blocked: unable to open database file\n");
    EXPECT_EQ(result.code, 2);
  }
}

// Gives each test a fresh home with four perches: alpha, beta and omega are online in the states
// live, listener and vethra, and aaron is an offline listener. The expected listings below depend
// on these names and states.
class CliList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid of the test process itself is certain to be running while the tool looks at it,
    // which lets the three perches count as online.
    auto live_pid = pid_text();
    test::make_perch(home_.vynery() / "alpha", test::info_json("alpha", "live", live_pid), true);
    test::make_perch(home_.vynery() / "beta", test::info_json("beta", "listener", live_pid), true);
    test::make_perch(home_.vynery() / "omega", test::info_json("omega", "vethra", live_pid), true);
    // Offline, and first by name: the table still shows it after the online perches.
    test::make_perch(home_.vynery() / "aaron",
                     test::info_json("aaron", "listener", std::to_string(test::dead_pid())), false);
  }

  // The result is compared as text, so the order of the keys and the absence of spaces matter. The
  // id is not escaped, which suits the plain names used here.
  static std::string entry(const std::string& id, const std::string& state, bool online,
                           bool live) {
    return R"({"id":")" + id + R"(","pending":0,"state":")" + state + R"(","online":)" +
           (online ? "true" : "false") + R"(,"is_live":)" + (live ? "true" : "false") + "}";
  }

  test::TempHome home_{test::set_dwy_home};
};

TEST_F(CliList, EachFlagReachesTheListing) {
  const auto alpha = entry("alpha", "live", true, true);
  const auto beta = entry("beta", "listener", true, false);
  const auto omega = entry("omega", "vethra", true, false);
  const auto aaron = entry("aaron", "listener", false, false);
  struct Case {
    std::vector<std::string> flags;
    std::string online, offline;
  };
  // omega shows up just with --include-vethra. Both --online-only and --live-only empty the
  // offline list, and the latter also drops beta, whose state is listener.
  const std::vector<Case> cases{
      {{}, alpha + "," + beta, aaron},
      {{"--online-only"}, alpha + "," + beta, ""},
      {{"--live-only"}, alpha, ""},
      {{"--include-vethra"}, alpha + "," + beta + "," + omega, aaron},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"list", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // For the case without flags the last argument is --json, so the trace always has something to
    // show.
    SCOPED_TRACE(args.back());
    auto result = vyn_cli(args);
    EXPECT_EQ(result.out, R"({"online":[)" + c.online + R"(],"offline":[)" + c.offline + "]}\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.code, 0);
  }
}

TEST_F(CliList, TableShowsOnlinePerchesFirstInAlignedColumns) {
  auto result = vyn_cli({"list"});
  EXPECT_EQ(result.code, 0);
  auto lines = lines_of(result.out);
  // One header and three rows: omega is hidden because --include-vethra is not given.
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_TRUE(lines[1].starts_with("alpha ")) << result.out;
  EXPECT_TRUE(lines[2].starts_with("beta ")) << result.out;
  EXPECT_TRUE(lines[3].starts_with("aaron ")) << result.out;
  const auto state_column = lines[0].find("STATE");
  // This is the column just past the heading. If PENDING starts at 20, its end is 27, and the last
  // digit of a right-aligned count stands at 26, under the G.
  const auto pending_end = lines[0].find("PENDING") + std::string("PENDING").size();
  ASSERT_NE(state_column, std::string::npos);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The first space ends the id, and the next character that is not a space must start the
    // state. This works because none of the ids contains a space.
    EXPECT_EQ(lines[i].find_first_not_of(' ', lines[i].find(' ')), state_column) << lines[i];
    EXPECT_EQ(lines[i][pending_end - 1], '0') << lines[i];  // counts are right-aligned
  }
}

TEST(Cli, StopPrintsItsOutcomeOrItsError) {
  test::TempHome home{test::set_dwy_home};
  const auto perch = home.vynery() / "alice";
  test::make_perch(perch, test::info_json("alice", "listener", std::to_string(test::dead_pid())),
                   true);

  auto single = vyn_cli({"stop", "alice", "--json"});
  EXPECT_EQ(single.out, "{\"stopped\":[\"alice\"],\"mode\":\"single\"}\n");
  EXPECT_EQ(single.err, "");
  EXPECT_EQ(single.code, 0);
  // Stopping clears the ready marker but keeps the record of a listener, which is why the
  // following --all still finds alice and names her again.
  EXPECT_TRUE(fs::exists(perch / "info.json"));
  EXPECT_FALSE(fs::exists(perch / "ready"));

  auto all = vyn_cli({"stop", "--all", "--json"});
  EXPECT_EQ(all.out, "{\"stopped\":[\"alice\"],\"mode\":\"all\"}\n");
  EXPECT_EQ(all.code, 0);

  auto human = vyn_cli({"stop", "ghost"});
  EXPECT_EQ(human.code, 1) << "nothing to stop";
  EXPECT_NE(human.out.find("ghost"), std::string::npos) << human.out;

  // Both forms must fail before anything is stopped, and with --json the message still goes to
  // standard error as plain text.
  for (const auto& args : std::vector<std::vector<std::string>>{{"stop"}, {"stop", "--json"}}) {
    auto missing = vyn_cli(args);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "vyn: stop requires an ID or --all\n");
    EXPECT_EQ(missing.code, 2);
  }
}

TEST(Cli, DoctorJsonIsOneLineAndFailRowsExitOne) {
  test::TempHome home{test::set_dwy_home};
  // A brand-new home lacks the layout's subdirectories: the layout row fails.
  auto fresh = vyn_cli({"doctor", "--json"});
  ASSERT_EQ(lines_of(fresh.out).size(), 1u) << fresh.out;
  auto outcome = nlohmann::json::parse(fresh.out);
  EXPECT_EQ(outcome.begin().key(), "checks");
  EXPECT_EQ(outcome["checks"][0]["name"], "dwy layout");
  EXPECT_EQ(outcome["checks"][0]["status"], "fail");
  // Each row has exactly one status, so the three counts must add up to the number of rows.
  EXPECT_EQ(outcome["checks"].size(), outcome["pass_count"].get<std::size_t>() +
                                          outcome["warn_count"].get<std::size_t>() +
                                          outcome["fail_count"].get<std::size_t>());
  EXPECT_EQ(fresh.code, 1);

  // The skip leaves the test at this point, so the checks on the fresh home above have already
  // counted.
  if (test::no_git_on_windows()) GTEST_SKIP() << "git is not installed: the tracked row fails";
  make_full_layout(home.home());
  auto healthy = vyn_cli({"doctor", "--json"});
  EXPECT_EQ(nlohmann::json::parse(healthy.out)["fail_count"], 0) << healthy.out;
  EXPECT_EQ(healthy.code, 0);
}

TEST(Cli, DoctorSuggestsFixAndFixWritesOnlyItsNoticesToStandardError) {
  if (test::no_git_on_windows()) GTEST_SKIP() << "git is not installed: the tracked row fails";
  test::TempHome home{test::set_dwy_home};
  make_full_layout(home.home());
  const auto stray = home.vynery() / "stray";  // no info.json, past the grace period
  fs::create_directories(stray);
  // Must come after the directory is made, since creating it stamps it with the current time.
  test::set_mtime(stray, 120);

  auto report = vyn_cli({"doctor"});
  // The stray perch is a warn row, and a warning alone keeps the exit status at 0; a fail row
  // would make it 1.
  EXPECT_EQ(report.code, 0);
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(report.out.find('\x1b'), std::string::npos) << "no colour into a pipe";
  auto lines = lines_of(report.out);
  // The lines are indexed from the end below, so a shorter report would make size() - 2 wrap
  // round.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("warn") && line.find("perch:stray") != std::string::npos &&
           line.find("orphan top-level dir (pass --fix to GC)") != std::string::npos;
  })) << report.out;
  // The summary is the line before the last, with the hint about --fix after it. The pattern must
  // cover the whole line and demands zero failures.
  EXPECT_TRUE(
      std::regex_match(lines[lines.size() - 2], std::regex(R"(\d+ pass, \d+ warn, 0 fail)")))
      << report.out;
  EXPECT_NE(lines.back().find("vyn doctor --fix"), std::string::npos) << report.out;
  // A plain report must leave the directory alone; the run with --fix further down removes it.
  EXPECT_TRUE(fs::exists(stray));

  auto fixed = vyn_cli({"doctor", "--fix"});
  EXPECT_EQ(fixed.code, 0);
  // The tool shows the repair's notice; on a pipe, without colour.
  EXPECT_NE(fixed.err.find("\xE2\x9C\x96 CLEANED:stray (orphan top-level"), std::string::npos)
      << fixed.err;
  EXPECT_EQ(fixed.err.find('\x1b'), std::string::npos) << fixed.err;
  EXPECT_EQ(fixed.out.find("vyn doctor --fix"), std::string::npos) << fixed.out;
  EXPECT_FALSE(fs::exists(stray));
}

TEST(Cli, LayoutFailureEndsEveryCommandWithItsMessage) {
  test::TempDir dir;
  const auto file = dir.path() / "not-a-directory";
  test::write_file(file, "x");
  // The home is a regular file, so no directory can be made below it and each command fails in the
  // same early step.
  test::ScopedEnv home("DWY_HOME", file.string());

  const std::vector<std::vector<std::string>> commands{{"send", "alice", "hi", "--json"},
                                                       {"list"},
                                                       {"stop", "alice"},
                                                       {"stop", "--all", "--json"},
                                                       {"doctor", "--json"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    auto result = vyn_cli(args);
    EXPECT_EQ(result.out, "");
    // The start and the end of the message are compared and the middle is left open, since the
    // system's own words for the error differ between platforms.
    EXPECT_TRUE(result.err.starts_with("vyn: Failed to create vynery directory: ")) << result.err;
    // The directory it could not create, after the library's message.
    EXPECT_TRUE(result.err.ends_with("not-a-directory" +
                                     std::string(1, fs::path::preferred_separator) + "vynery\n"))
        << result.err;
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.code, 2);
  }
}

TEST(Cli, HelpVersionAndUsageErrors) {
  test::TempHome home{test::set_dwy_home};
  auto help = vyn_cli({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"send", "list", "stop", "doctor"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  }
  auto send_help = vyn_cli({"send", "--help"});
  EXPECT_EQ(send_help.code, 0);
  EXPECT_NE(send_help.out.find("--from"), std::string::npos) << send_help.out;

  auto version = vyn_cli({"--version"});
  EXPECT_EQ(version.code, 0);
  // regex_match covers the whole output, so anything before or after the one version line fails
  // the test.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("vyn \\d+\\.\\d+\\.\\d+\n"))) << version.out;

  // One misuse of each kind: an unknown command, a body left out, an unknown option and an
  // argument too many.
  const std::vector<std::vector<std::string>> misuses{
      {"frobnicate"}, {"send", "alice"}, {"list", "--bogus"}, {"doctor", "extra"}};
  for (const auto& args : misuses) {
    auto result = vyn_cli(args);
    EXPECT_EQ(result.code, 2) << args[0];
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("vyn: ")) << result.err;
  }
  // Commands create the vynery directory when they start work, so an empty home shows that the
  // misuses were refused before that. It also covers the help and version runs above.
  EXPECT_TRUE(fs::is_empty(home.home())) << "a usage error touches nothing";
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
