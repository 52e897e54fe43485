#include <gtest/gtest.h>

#include <algorithm>

#include "common/perch_scan.h"
#include "common/perch_walk.h"
#include "common/vynery.h"
#include "platform/process.h"
#include "support/home.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using test::info_json;
using test::make_perch;
using test::ScopedEnv;
using test::TempHome;
using test::write_file;

std::string own_pid() { return std::to_string(platform::current_pid()); }

TEST(PerchIsLive, NeedsReadyAReadableRecordAndALivePid) {
  TempHome home;
  struct Case {
    const char* name;
    std::optional<std::string> info;
    bool ready;
    bool live;
  };
  const Case cases[] = {
      {"own pid", info_json("a", "listener", own_pid()), true, true},
      {"text pid", info_json("a", "listener", "\"n/a\""), true, true},
      {"pid 0", info_json("a", "listener", "0"), true, false},
      {"dead pid", info_json("a", "listener", std::to_string(test::dead_pid())), true, false},
      {"no ready", info_json("a", "listener", own_pid()), false, false},
      {"no mode", R"({"vyn_id":"a","started":"s","pid":1,"session_id":"x","state":"live"})", true,
       false},
      {"no record", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    auto dir = home.vynery() / c.name;
    make_perch(dir, c.info, c.ready);
    EXPECT_EQ(perch_is_live(dir), c.live) << c.name;
  }
}

TEST(FlatPerchIsLive, LooksAtTheFlatPerchOfTheId) {
  TempHome home;
  make_perch(home.vynery() / "alpha", info_json("alpha", "listener", own_pid()), true);
  const Home layout = home.layout();
  EXPECT_TRUE(flat_perch_is_live(layout, "alpha"));
  EXPECT_FALSE(flat_perch_is_live(layout, "beta"));
  EXPECT_FALSE(flat_perch_is_live(layout, ".."));
  EXPECT_FALSE(flat_perch_is_live(layout, "alpha/.."));
}

TEST(ParseWrapperPid, AcceptsOnlyAnUnsigned32BitDecimal) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {" 4321\n", 4321},
      {"+12", 12},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"\xC2\xA0"
       "7\t",
       7},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_wrapper_pid(text), expected) << '"' << text << '"';
}

TEST(WrapperAlive, ReadsThePidFileOfTheId) {
  TempHome home;
  auto pid_file = [&](const char* id) {
    return home.home() / "status" / (std::string(".vethra-wrapper-") + id + ".pid");
  };
  write_file(pid_file("live"), " " + own_pid() + "\n");
  write_file(pid_file("dead"), std::to_string(test::dead_pid()));
  write_file(pid_file("junk"), "12a");

  const Home layout = home.layout();
  EXPECT_TRUE(wrapper_alive(layout, "live"));
  EXPECT_FALSE(wrapper_alive(layout, "dead"));
  EXPECT_FALSE(wrapper_alive(layout, "junk"));
  EXPECT_FALSE(wrapper_alive(layout, "missing"));
  EXPECT_FALSE(wrapper_alive(layout, "a/b"));
}

std::vector<std::pair<std::string, fs::path>> ids_and_dirs(const std::vector<PerchEntry>& entries) {
  std::vector<std::pair<std::string, fs::path>> out;
  for (const auto& entry : entries) out.emplace_back(entry.id, entry.dir);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanPerches, ReportsANestedPerchOnceFromItsNestedPlace) {
  TempHome home;
  auto v = home.vynery();
  make_perch(v / "alpha", info_json("alpha"));
  make_perch(v / "alpha" / "nested" / "alpha-w1", info_json("alpha-w1"));
  make_perch(v / "alpha-w1", info_json("alpha-w1"));
  make_perch(v / "beta", std::nullopt);
  make_perch(v / "beta" / "nested" / "beta-vethra", info_json("beta-vethra"));
  make_perch(v / "gamma" / "nested" / "alpha-w1", info_json("alpha-w1"));
  make_perch(v / "epsilon", info_json("recorded-elsewhere"));
  make_perch(v / "broken", R"({"vyn_id":"broken"})");
  write_file(v / "plain-file", "x");
  write_file(v / "alpha" / "nested" / "not-a-dir", "x");

  auto entries = scan_perches(home.layout());
  using Row = std::pair<std::string, fs::path>;
  EXPECT_EQ(ids_and_dirs(entries), (std::vector<Row>{
                                       {"alpha", v / "alpha"},
                                       {"alpha-w1", v / "alpha" / "nested" / "alpha-w1"},
                                       {"alpha-w1", v / "gamma" / "nested" / "alpha-w1"},
                                       {"beta-vethra", v / "beta" / "nested" / "beta-vethra"},
                                       {"epsilon", v / "epsilon"},
                                   }));
  auto epsilon = std::find_if(entries.begin(), entries.end(),
                              [](const PerchEntry& e) { return e.id == "epsilon"; });
  ASSERT_NE(epsilon, entries.end());
  EXPECT_EQ(epsilon->info.vyn_id, "recorded-elsewhere");
}

TEST(ScanPerches, NestedEntriesFollowTheirHost) {
  TempHome home;
  auto v = home.vynery();
  make_perch(v / "alpha", info_json("alpha"));
  make_perch(v / "alpha" / "nested" / "alpha-vethra", info_json("alpha-vethra"));
  auto entries = scan_perches(home.layout());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "alpha");
  EXPECT_EQ(entries[1].id, "alpha-vethra");
}

TEST(ScanPerches, EmptyOrMissingMailboxRoot) {
  TempHome home;
  EXPECT_TRUE(scan_perches(home.layout()).empty());
  EXPECT_FALSE(fs::exists(home.vynery())) << "the scan of a given home creates nothing";
}

TEST(PerchSnapshot, HoldsTheWalkAndTheEntriesOfTheScan) {
  TempHome home;
  auto v = home.vynery();
  make_perch(v / "alpha", info_json("alpha"));
  make_perch(v / "alpha" / "nested" / "alpha-w1", info_json("alpha-w1"));
  make_perch(v / "alpha-w1", info_json("alpha-w1"));
  make_perch(v / "beta", std::nullopt);
  make_perch(v / "beta" / "nested" / "beta-vethra", info_json("beta-vethra"));
  make_perch(v / "broken", R"({"vyn_id":"broken"})");

  const PerchSnapshot snapshot = PerchSnapshot::take(home.layout());
  ASSERT_TRUE(snapshot.root_listed());
  EXPECT_EQ(snapshot.dirs(), *perch_directories(v));
  std::vector<std::pair<std::string, fs::path>> held;
  snapshot.for_each_entry([&](const PerchEntry& e) { held.emplace_back(e.id, e.dir); });
  std::vector<std::pair<std::string, fs::path>> scanned;
  for (const auto& e : scan_perches(home.layout())) scanned.emplace_back(e.id, e.dir);
  EXPECT_EQ(held, scanned);
  EXPECT_EQ(held.size(), 3u);
}

TEST(PerchSnapshot, UnlistableOrMissingRoot) {
  TempHome home;
  EXPECT_FALSE(PerchSnapshot::take(home.layout()).root_listed());
  write_file(home.vynery(), "not a directory");
  const PerchSnapshot snapshot = PerchSnapshot::take(home.layout());
  EXPECT_FALSE(snapshot.root_listed());
  EXPECT_TRUE(snapshot.dirs().empty());
}

TEST(PerchSnapshot, ForgetsARemovedDirectoryAndItsNestedPerchesOnly) {
  TempHome home;
  auto v = home.vynery();
  make_perch(v / "a", info_json("a"));
  make_perch(v / "a" / "nested" / "a-w1", info_json("a-w1"));
  make_perch(v / "b", info_json("b"));
  make_perch(v / "b" / "nested" / "a", info_json("a"));
  PerchSnapshot snapshot = PerchSnapshot::take(home.layout());

  snapshot.forget_removed({v / "b"});  // still there: nothing is forgotten
  EXPECT_EQ(snapshot.dirs().size(), 4u);

  fs::remove_all(v / "a");
  snapshot.forget_removed({v / "a"});
  EXPECT_EQ(snapshot.dirs(), (std::vector<fs::path>{v / "b", v / "b" / "nested" / "a"}));
  std::vector<fs::path> entries;
  snapshot.for_each_entry([&](const PerchEntry& e) { entries.push_back(e.dir); });
  EXPECT_EQ(entries, (std::vector<fs::path>{v / "b", v / "b" / "nested" / "a"}));
}

class TrackedAgentSummaryTest : public ::testing::Test {
 protected:
  fs::path tracked_record(const char* id) {
    return home_.home() / "vethras" / "tracked" / "agents" / id / "info.json";
  }
  fs::path flat_record(const char* id) { return home_.vynery() / id / "info.json"; }

  TempHome home_;
  ScopedEnv machine_{"COMPUTERNAME", "test-box"};
};

TEST_F(TrackedAgentSummaryTest, ComesFromTheTrackedRecord) {
  write_file(tracked_record("alice"),
             R"({"agent_id":"alice","last_started":"t1","last_machine_name":"m1",)"
             R"("last_project_name":"proj"})");
  write_file(flat_record("alice"), R"({"started":"ignored"})");
  auto summary = tracked_agent_summary(home_.layout(), "alice");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->last_started, "t1");
  EXPECT_EQ(summary->last_machine, "m1");
  EXPECT_EQ(summary->last_project, "proj");
}

TEST_F(TrackedAgentSummaryTest, FallsBackToTheFlatPerchRecord) {
  write_file(tracked_record("alice"), "{not json");
  write_file(flat_record("alice"), R"({"started":"s","project_history":[{"name":"p1"},"p2"]})");
  auto summary = tracked_agent_summary(home_.layout(), "alice");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->last_started, "s");
  EXPECT_EQ(summary->last_machine, "test-box");
  EXPECT_EQ(summary->last_project, "p2");
}

TEST_F(TrackedAgentSummaryTest, FallbackProjectAndStartedCases) {
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {R"({"started":"s","project_history":["p0",{"name":"p1"}]})", "s", "p1"},
      {R"({"started":"s","project_history":[{"name":"p1"},{"name":""}]})", "s", std::nullopt},
      {R"({"started":"s","project_history":["p1",""]})", "s", std::nullopt},
      {R"({"started":"s","project_history":["p1",{"name":3}]})", "s", std::nullopt},
      {R"({"started":"s","project_history":["p1",7]})", "s", std::nullopt},
      {R"({"started":"s","project_history":[]})", "s", std::nullopt},
      {R"({"started":"s","project_history":"p1"})", "s", std::nullopt},
      {R"({"started":12})", "", std::nullopt},
      {R"([1,2])", "", std::nullopt},
  };
  for (const auto& [record, started, project] : cases) {
    write_file(flat_record("bob"), record);
    auto summary = tracked_agent_summary(home_.layout(), "bob");
    ASSERT_TRUE(summary.has_value()) << record;
    EXPECT_EQ(summary->last_started, started) << record;
    EXPECT_EQ(summary->last_machine, "test-box") << record;
    EXPECT_EQ(summary->last_project, project) << record;
  }
}

TEST_F(TrackedAgentSummaryTest, AbsentWithoutAnyRecordOrForAnInvalidId) {
  EXPECT_FALSE(tracked_agent_summary(home_.layout(), "nobody").has_value());
  write_file(flat_record("carol"), "{broken");
  EXPECT_FALSE(tracked_agent_summary(home_.layout(), "carol").has_value());
  EXPECT_FALSE(tracked_agent_summary(home_.layout(), "..").has_value());
  EXPECT_FALSE(tracked_agent_summary(home_.layout(), "").has_value());
  EXPECT_FALSE(fs::exists(home_.home() / "vethras")) << "a given home is only read";
}

}  // namespace
}  // namespace vyn
