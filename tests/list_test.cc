/*
 * Builds perch directories in a temporary home, lists them through list_result and compares the
 * two lists it returns, online and offline. A ready file, the pid and parent in the record and the
 * record's state decide which list a perch lands in, if any. The three flags passed after the
 * layout are online only, live only and include vethra. Further tests fix the sort order, the
 * handling of names that are not text and the count of waiting messages, and check that listing
 * creates no perch or spool. Each test, and each case where perches would collide, starts from a
 * fresh home.
 */
#include "vyn/list.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/spool.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

using test::info_json;
using test::make_perch;
using test::TempHome;

// The test's own process is sure to be running while the listing is made. The pid is returned as
// text because it is pasted into the record's JSON.
std::string live_pid() { return std::to_string(platform::current_pid()); }

// Keeps the order of the listing, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<PerchInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.id);
  return out;
}

// A record that names its pid but lacks the required "session_id", so it does not parse.
std::string unparsable_info(const std::string& pid_json) {
  return "{\"vyn_id\":\"x\",\"started\":\"t\",\"mode\":\"m\",\"pid\":" + pid_json +
         ",\"state\":\"listener\"}";
}

// Nowhere means the perch is in neither list, which is different from being offline.
enum class Where { Online, Offline, Nowhere };

TEST(ListOnlineTest, ReadyRecordPidAndParentDecideWhereAPerchIsReported) {
  const std::string live = live_pid();
  const std::string dead = std::to_string(test::dead_pid());
  struct Case {
    const char* name;
    std::optional<std::string> info;
    bool ready;
    Where where;
    const char* state;
  };
  // Without a ready file a perch is offline even if its pid runs. With one, a record that gives no
  // usable pid is taken as online, since nothing disproves it. A dead pid makes it offline unless
  // the parent still runs. If the record does not parse, its pid is still used, but a dead one
  // drops the perch from both lists, and a perch without any record is dropped too.
  const std::vector<Case> cases = {
      {"no ready file", info_json("a", "listener", live), false, Where::Offline, "listener"},
      {"ready without info.json", std::nullopt, true, Where::Nowhere, ""},
      {"record without pid", R"({"vyn_id":"a","state":"listener"})", true, Where::Online,
       "unknown"},
      {"unparsable record, live pid", unparsable_info(live), true, Where::Online, "unknown"},
      {"unparsable record, dead pid", unparsable_info(dead), true, Where::Nowhere, ""},
      {"text pid", info_json("a", "capsule", "\"n/a\""), true, Where::Online, "capsule"},
      {"live pid", info_json("a", "listener", live), true, Where::Online, "listener"},
      {"dead pid, live parent", info_json("a", "listener", dead, live), true, Where::Online,
       "listener"},
      {"dead pid, dead parent", info_json("a", "listener", dead, dead), true, Where::Offline,
       "listener"},
      {"dead pid, no parent", info_json("a", "listener", dead), true, Where::Offline, "listener"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    make_perch(home.vynery() / "agent", c.info, c.ready);
    ListOutcome all = list_result(home.layout(), false, false, false);
    ListOutcome online_only = list_result(home.layout(), true, false, false);
    // The online-only flag empties the offline list and must not change how many are online.
    EXPECT_TRUE(online_only.offline.empty());
    EXPECT_EQ(online_only.online.size(), all.online.size());
    switch (c.where) {
      case Where::Nowhere:
        EXPECT_TRUE(all.online.empty());
        EXPECT_TRUE(all.offline.empty());
        break;
      case Where::Online:
        ASSERT_EQ(all.online.size(), 1u);
        EXPECT_TRUE(all.offline.empty());
        EXPECT_EQ(all.online[0].id, "agent");
        EXPECT_EQ(std::string(state_text(all.online[0])), c.state);
        EXPECT_TRUE(all.online[0].online);
        // is_live tells of the state "live", not of a running process: a listener that is online
        // has it false.
        EXPECT_FALSE(all.online[0].is_live);
        break;
      case Where::Offline:
        EXPECT_TRUE(all.online.empty());
        ASSERT_EQ(all.offline.size(), 1u);
        EXPECT_EQ(all.offline[0].id, "agent");
        EXPECT_EQ(std::string(state_text(all.offline[0])), c.state);
        EXPECT_FALSE(all.offline[0].online);
        break;
    }
  }
}

TEST(ListFilterTest, FlagsSelectKindsLivenessAndTheOfflineList) {
  TempHome home;
  const std::string live = live_pid();
  // Every record holds a running pid, so the ready file alone decides between online and offline.
  // Names are a prefix plus the state, which the loops at the end rely on.
  const auto perch = [&](const char* name, const char* state, bool ready) {
    make_perch(home.vynery() / name, info_json(name, state, live), ready);
  };
  perch("on_listener", "listener", true);
  perch("on_live", "live", true);
  perch("on_vethra", "vethra", true);
  perch("on_spine", "spine", true);
  perch("on_touch", "touch", true);
  perch("on_working", "working", true);
  make_perch(home.vynery() / "on_unknown", unparsable_info(live), true);
  perch("off_listener", "listener", false);
  perch("off_live", "live", false);
  perch("off_vethra", "vethra", false);
  perch("off_working", "working", false);
  make_perch(home.vynery() / "off_unknown", unparsable_info(live), false);

  struct Case {
    bool online_only, live_only, include_vethra;
    std::vector<std::string> online, offline;
  };
  // Spine, touch and working perches are in no list, whatever the flags. Vethra needs its flag,
  // and live-only overrides that flag. A perch of unknown state is listed when online but not when
  // offline, so "on_unknown" appears and "off_unknown" does not.
  const std::vector<Case> cases = {
      {false, false, false, {"on_listener", "on_live", "on_unknown"}, {"off_listener", "off_live"}},
      {false,
       false,
       true,
       {"on_listener", "on_live", "on_unknown", "on_vethra"},
       {"off_listener", "off_live", "off_vethra"}},
      {true, false, true, {"on_listener", "on_live", "on_unknown", "on_vethra"}, {}},
      {false, true, false, {"on_live"}, {"off_live"}},
      {false, true, true, {"on_live"}, {"off_live"}},
      {true, true, false, {"on_live"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.online_only << c.live_only << c.include_vethra);
    ListOutcome outcome = list_result(home.layout(), c.online_only, c.live_only, c.include_vethra);
    EXPECT_EQ(ids(outcome.online), c.online);
    EXPECT_EQ(ids(outcome.offline), c.offline);
  }

  // This flag combination gives the longest lists, so the fields are checked on every entry that
  // can be reported.
  ListOutcome outcome = list_result(home.layout(), false, false, true);
  for (const auto& entry : outcome.online) {
    EXPECT_TRUE(entry.online);
    EXPECT_EQ(entry.is_live, entry.id == "on_live") << entry.id;
    // Cutting the three characters of "on_" leaves the expected state; the offline loop cuts the
    // four of "off_".
    EXPECT_EQ(std::string(state_text(entry)), entry.id.substr(3)) << entry.id;
  }
  for (const auto& entry : outcome.offline) {
    EXPECT_FALSE(entry.online);
    EXPECT_EQ(entry.is_live, entry.id == "off_live") << entry.id;
    EXPECT_EQ(std::string(state_text(entry)), entry.id.substr(4)) << entry.id;
  }
}

TEST(ListOrderTest, NamesSortByCodePointWithTopLevelBeforeNestedOfTheSameName) {
  TempHome home;
  const auto v = home.vynery();
  // No perch here gets a ready file, so all are offline whatever process 1 is.
  const auto offline = [](const char* id, const char* state = "listener") {
    return std::optional<std::string>(info_json(id, state, "1"));
  };
  make_perch(v / "b-agent", offline("b-agent"));
  make_perch(v / "a-agent", offline("a-agent"));
  make_perch(v / "Zed", offline("Zed"));
  make_perch(v / "B-other", offline("B-other"));  // not B-agent: Windows names ignore case
  // The record says "e-acute" but the listing shows "é-agent": the id comes from the directory
  // name.
  make_perch(v / platform::path_from_utf8("\xC3\xA9-agent"), offline("e-acute"));
  make_perch(v / "alpha", offline("alpha"));
  make_perch(v / "alpha" / "nested" / "alpha-w1", offline("alpha-w1"));
  // A perch nested two levels down is not reported; "deep" is missing from the expected ids while
  // "alpha-w1" is there.
  make_perch(v / "alpha" / "nested" / "alpha-w1" / "nested" / "deep", offline("deep"));
  make_perch(v / "p", offline("p"));
  // The two perches named "x" get different states, so that the test can tell which of them comes
  // first.
  make_perch(v / "p" / "nested" / "x", offline("x", "live"));
  make_perch(v / "x", offline("x", "capsule"));
  test::write_file(v / "file-not-a-perch", "");

  ListOutcome outcome = list_result(home.layout(), false, false, false);
  EXPECT_TRUE(outcome.online.empty());
  // Nested perches share one flat list with the others. Capitals sort before small letters, '-'
  // before 'l' puts "a-agent" ahead of "alpha", and "é" comes last.
  const std::vector<std::string> expected = {
      "B-other", "Zed", "a-agent", "alpha", "alpha-w1", "b-agent", "p", "x", "x", "\xC3\xA9-agent"};
  EXPECT_EQ(ids(outcome.offline), expected);
  ASSERT_EQ(outcome.offline.size(), expected.size());
  EXPECT_EQ(outcome.offline[7].state, PerchState::Capsule);  // the top-level x comes first
  EXPECT_EQ(outcome.offline[8].state, PerchState::Live);
}

TEST(ListOrderTest, NameThatIsNotTextIsShownWithReplacementCharacterAndCreatesNoPerch) {
  TempHome home;
  fs::path bad;
  // Where paths are stored as wide characters, making one from a byte that is not valid text can
  // throw; there the case cannot arise and the test is skipped.
  try {
    bad = home.vynery() / std::string("bad\xFF");
  } catch (const std::exception&) {
    GTEST_SKIP() << "names are always text here";
  }
  if (platform::path_text(bad.filename())) GTEST_SKIP() << "names are always text here";
  make_perch(bad, info_json("bad", "listener", "1"));

  ListOutcome outcome = list_result(home.layout(), false, false, false);
  ASSERT_EQ(outcome.offline.size(), 1u);
  // The byte FF is shown as U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(outcome.offline[0].id, "bad\xEF\xBF\xBD");
  EXPECT_EQ(outcome.offline[0].pending, 0u);
  // The shown id is not the directory's real name. Counting messages through it would look in
  // another place, and could create a perch there.
  EXPECT_FALSE(fs::exists(home.vynery() / platform::path_from_utf8("bad\xEF\xBF\xBD")));
}

TEST(ListPendingTest, CountsComeFromEachReportedPerchSpool) {
  TempHome home;
  const auto v = home.vynery();
  const std::string live = live_pid();
  make_perch(v / "alpha", info_json("alpha", "listener", live), true);
  make_perch(v / "alpha" / "nested" / "alpha-w1", info_json("alpha-w1", "listener"));
  make_perch(v / "quiet", info_json("quiet", "listener"));
  // Ready and running, but of a state that is not listed, so it must be missing from both lists
  // and keep no spool.
  make_perch(v / "spine-ish", info_json("spine-ish", "spine", live), true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enqueue_at(v / "alpha", "beta", "hello"));
  ASSERT_TRUE(enqueue_at(v / "alpha" / "nested" / "alpha-w1", "beta", "hi"));

  ListOutcome outcome = list_result(home.layout(), false, false, false);
  ASSERT_EQ(ids(outcome.online), std::vector<std::string>{"alpha"});
  EXPECT_EQ(outcome.online[0].pending, 3u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  ASSERT_EQ(ids(outcome.offline), (std::vector<std::string>{"alpha-w1", "quiet"}));
  EXPECT_EQ(outcome.offline[0].pending, 1u);
  EXPECT_EQ(outcome.offline[1].pending, 0u);
  // Counting creates no spool, for a reported perch or one left out.
  EXPECT_FALSE(fs::exists(v / "quiet" / "spool.db"));
  EXPECT_FALSE(fs::exists(v / "spine-ish" / "spool.db"));
}

// The count comes from the directory the perch was found in, even where its id would resolve
// elsewhere; the place the id points to is neither read nor created.
TEST(ListPendingTest, NestedPerchIsCountedWhereItWasFound) {
  struct Case {
    const char* parent;
    const char* id;
    const char* elsewhere;  // where the id alone would put the perch, if not here
  };
  // All records have the state "listener", so "c-vethra" is listed without the vethra flag: the
  // kind comes from the record, not from the name.
  const std::vector<Case> cases = {
      {"b", "a-w1", "a"},          // a worker nested under another agent than its name says
      {"alpha", "beta", "beta"},   // a plain id nested under a parent
      {"c", "c-vethra", nullptr},  // laid out as the id says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TempHome home;
    const auto v = home.vynery();
    make_perch(v / c.parent, info_json(c.parent, "listener"));
    const auto found = v / c.parent / "nested" / c.id;
    make_perch(found, info_json(c.id, "listener"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(enqueue_at(found, "x", "waiting"));

    std::map<std::string, std::uint64_t> pending;
    for (const auto& entry : list_result(home.layout(), false, false, false).offline) {
      pending[entry.id] = entry.pending;
    }
    // The parent's count stays 0, so messages of a nested perch are not added to the one above it.
    EXPECT_EQ(pending, (std::map<std::string, std::uint64_t>{{c.parent, 0}, {c.id, 2}}));
    if (c.elsewhere) {
      EXPECT_FALSE(fs::exists(v / c.elsewhere));
    }
  }
}

// Listing a home without perches is no error, and the root directory exists afterwards.
TEST(ListTest, EmptyRootGivesEmptyListsAndIsCreated) {
  TempHome home;
  ListOutcome outcome = list_result(home.layout(), false, false, true);
  EXPECT_TRUE(outcome.online.empty());
  EXPECT_TRUE(outcome.offline.empty());
  EXPECT_TRUE(fs::is_directory(home.vynery()));
}

}  // namespace
}  // namespace vyn
