// An agent's status line and the roster the front ends show: `vyn status` and `vyn list`, run
// as child processes against temporary homes.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/perch_files.h"
#include "common/record_file.h"
#include "platform/process.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::vyn_cli;

// Every test here starts with VYN unset, so an agent id comes only from --from or from a ScopedEnv
// that the test adds on top.
class Status : public ::testing::Test {
 protected:
  test::TempHome home_{test::set_dwy_home};
  test::ScopedEnv no_agent_{"VYN", std::nullopt};
  fs::path perch(const std::string& id) const { return home_.vynery() / id; }
  // An agent whose recorded process is dead and whose perch has no ready marker; `age` sets how
  // long ago its record was written.
  void make_offline(const std::string& id, std::chrono::hours age = 0h) {
    test::make_perch(perch(id), test::info_json(id, "listener", std::to_string(test::dead_pid())),
                     false);
    // This has to follow make_perch, which writes the record and so gives it the present time.
    fs::last_write_time(info_json_path(perch(id)), fs::file_time_type::clock::now() - age);
  }
};

TEST_F(Status, SetShowAndClearTheStatusOfTheAgentInVynOrFrom) {
  make_offline("bob");
  test::ScopedEnv as_bob{"VYN", "bob"};
  // The words arrive as separate arguments and are joined by single spaces; the space after the
  // last one is trimmed.
  auto set = vyn_cli({"status", "working", "on", "the", "parser "});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "bob: working on the parser\n");
  EXPECT_EQ(read_file(status_path(perch("bob"))), "working on the parser\n");
  EXPECT_EQ(vyn_cli({"status", "--json"}).out, R"({"id":"bob","status":"working on the parser"})"
                                               "\n");

  make_offline("carol");
  // VYN still names bob here, so this also shows that --from wins over it.
  EXPECT_EQ(vyn_cli({"status", "--from", "carol", "reviewing"}).code, 0);
  EXPECT_EQ(vyn_cli({"status", "--from", "carol"}).out, "carol: reviewing\n");

  auto cleared = vyn_cli({"status", "--clear"});
  EXPECT_EQ(cleared.code, 0);
  EXPECT_EQ(cleared.out, "bob has no status\n");
  // Clearing deletes the file instead of leaving an empty one.
  EXPECT_FALSE(fs::exists(status_path(perch("bob"))));
}

TEST_F(Status, RefusesWhatIsNoOneLineStatusAndKeepsTheOldOne) {
  make_offline("bob");
  ASSERT_EQ(vyn_cli({"status", "--from", "bob", "old"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit code 2 marks a status or command line that is refused as such, 1 a well-formed request
  // for an agent without a perch. VYN is unset, which the case without --from relies on.
  const std::vector<Case> cases{
      {{"status", "--from", "bob", "two\nlines"},
       2,
       "vyn: a status is one line without control characters (it holds \\n)\n"},
      {{"status", "--from", "bob", std::string(201, 'x')},
       2,
       "vyn: a status is at most 200 characters (this one has 201)\n"},
      {{"status", "--from", "bob", "  "},
       2,
       "vyn: the status is empty: to take it away, use --clear\n"},
      {{"status", "--from", "bob", "x", "--clear"},
       2,
       "vyn: status takes a TEXT or --clear, not both\n"},
      {{"status", "new"}, 2, "vyn: a status needs an agent id (set VYN, or give --from)\n"},
      {{"status", "--from", "ghost", "new"}, 1, "vyn: no perch for ghost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto refused = vyn_cli(c.args);
    EXPECT_EQ(refused.code, c.code);
    EXPECT_EQ(refused.err, c.err);
  }
  // One check after the loop is enough: no case puts the old text back, so a refused one that had
  // been written would show here.
  EXPECT_EQ(read_file(status_path(perch("bob"))), "old\n");
  // 200 characters of two bytes each fit.
  std::string longest;
  // This makes 400 bytes, so the limit counts characters: 201 one-byte letters are refused above.
  for (int i = 0; i < 200; ++i) longest += "\xc3\xa9";
  EXPECT_EQ(vyn_cli({"status", "--from", "bob", longest}).code, 0);
}

TEST_F(Status, ListShowsStatusesEscapedAndLeavesOutLongOfflineAgents) {
  test::make_perch(perch("online"),
                   test::info_json("online", "listener", std::to_string(platform::current_pid())),
                   true);
  make_offline("recent", 24h);
  make_offline("old", 24h * 8);
  make_offline("older", 24h * 30);
  make_offline("written-to", 24h * 30);  // its spool changed yesterday: seen since
  test::write_file(spool_path(perch("written-to")), "");
  fs::last_write_time(spool_path(perch("written-to")), fs::file_time_type::clock::now() - 24h);
  // The three escaped bytes are U+202E, a right-to-left override, which list must print as visible
  // text.
  test::write_file(status_path(perch("recent")), "fixing \xe2\x80\xae the parser\n");
  test::write_file(status_path(perch("online")), "bad\x1b[31m\n");  // refused on reading

  auto listed = vyn_cli({"list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  auto lines = test::lines_of(listed.out);
  // The heading, online, recent, written-to and the closing count make five lines; old and older,
  // at 8 and 30 days, are past the limit of 7.
  ASSERT_EQ(lines.size(), 5u) << listed.out;
  EXPECT_TRUE(lines[0].ends_with("  LIVE  STATUS")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("online ")) << listed.out;
  // The row ends with the LIVE column, so nothing of the refused status is printed.
  EXPECT_TRUE(lines[1].ends_with("no")) << lines[1];
  EXPECT_NE(listed.out.find("fixing \\u202e the parser"), std::string::npos) << listed.out;
  // This also covers older, whose name contains old.
  EXPECT_EQ(listed.out.find("old"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("written-to"), std::string::npos) << listed.out;
  EXPECT_EQ(lines[4], "2 agents offline for more than 7 days are not shown (vyn list --all)");
  EXPECT_EQ(vyn_cli({"list", "--json"}).out.find("\"old\""), std::string::npos);

  auto all = vyn_cli({"list", "--all"});
  // The heading and all five agents, without a closing count.
  EXPECT_EQ(test::lines_of(all.out).size(), 6u) << all.out;
  EXPECT_EQ(all.out.find("not shown"), std::string::npos) << all.out;

  auto online_only = vyn_cli({"list", "--online-only"});
  EXPECT_EQ(online_only.out.find("not shown"), std::string::npos) << online_only.out;
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
