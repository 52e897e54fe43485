/*
 * Runs check_stale_perches and check_duplicate_perches over perch directories built in a temporary
 * home, then compares the rendered rows with exact texts and looks at the disk for what was
 * removed or kept. The larger tests are tables whose cases each get a fresh TempHome, so no case
 * sees another's directories. The test's own pid plays the live process and test::dead_pid() the
 * dead one. The bool given to DoctorRun turns on fixing: without it a check may only report, with
 * it the check may also delete.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/vynery.h"
#include "platform/process.h"
#include "support/doctor_rows.h"
#include "support/home.h"
#include "vyn/doctor/doctor.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using test::info_json;
using test::make_perch;
using test::rows_text;
using test::TempHome;

struct StaleCase {
  const char* label;
  // The lambdas stored here capture the test's local pid strings by reference, so they must run
  // before that test returns.
  std::function<void(const fs::path& home, const fs::path& v)> build;
  std::vector<std::string> expected;
};

TEST(DoctorStalePerches, JudgesReadyPerchesByPidParentPidAndWrapper) {
  const std::string dead = std::to_string(test::dead_pid());
  const std::string me = std::to_string(platform::current_pid());
  // Shared by three cases, since a pid that is text or a missing record gives the same row as two
  // dead pids.
  const std::string stale = "perch:p | stale (pid + parent_pid dead) | warn";
  const std::vector<StaleCase> cases = {
      {"no ready anywhere",
       [&](auto&, auto& v) { make_perch(v / "p", info_json("p", "listener", dead)); },
       {"stale perches | 0 active, 0 stale | pass"}},
      {"pid dead, parent alive",
       [&](auto&, auto& v) { make_perch(v / "p", info_json("p", "listener", dead, me), true); },
       {"stale perches | 1 active, 0 stale | pass"}},
      {"pid alive",
       [&](auto&, auto& v) { make_perch(v / "p", info_json("p", "listener", me), true); },
       {"stale perches | 1 active, 0 stale | pass"}},
      {"text pid counts as absent",
       [&](auto&, auto& v) { make_perch(v / "p", info_json("p", "listener", "\"n/a\""), true); },
       {stale}},
      {"no record at all",
       [&](auto&, auto& v) { make_perch(v / "p", std::nullopt, true); },
       {stale}},
      {"both pids dead",
       [&](auto&, auto& v) { make_perch(v / "p", info_json("p", "listener", dead, dead), true); },
       {stale}},
      {"own wrapper alive",
       [&](auto& home, auto& v) {
         // The pid is dead and no parent is given, which alone would be stale; only the wrapper
         // pid written next keeps the perch active.
         make_perch(v / "p", info_json("p", "listener", dead), true);
         test::write_wrapper_pid(home, "p", me);
       },
       {"stale perches | 1 active, 0 stale | pass"}},
      {"nested perch guarded by its host's wrapper",
       [&](auto& home, auto& v) {
         // Both pids of h-w1 are dead and the live wrapper is filed under h, so the row is active
         // only if the check goes from a nested perch to its host.
         make_perch(v / "h" / "nested" / "h-w1", info_json("h-w1", "working", dead, dead), true);
         test::write_wrapper_pid(home, "h", me);
       },
       {"stale perches | 1 active, 0 stale | pass"}},
  };
  for (const StaleCase& c : cases) {
    TempHome home;
    fs::path v = home.vynery();
    c.build(home.home(), v);
    EXPECT_EQ(rows_text(check_stale_perches(DoctorRun(home.layout(), false))), c.expected)
        << c.label;
    // The nested case builds no p, so it has no marker to look at here.
    if (fs::exists(v / "p")) {
      // Wrapping the literal in std::string compares characters; two const char* would compare
      // addresses.
      EXPECT_EQ(fs::exists(v / "p" / "ready"), c.label != std::string("no ready anywhere"))
          << c.label << ": without fix the marker stays";
    }
  }
}

TEST(DoctorStalePerches, FixRemovesEveryStaleReadyMarker) {
  TempHome home;
  fs::path v = home.vynery();
  std::string dead = std::to_string(test::dead_pid());
  make_perch(v / "a", info_json("a", "listener", dead), true);
  make_perch(v / "a" / "nested" / "b", info_json("b", "listener", dead), true);
  std::vector<std::string> rows = rows_text(check_stale_perches(DoctorRun(home.layout(), true)));
  EXPECT_EQ(rows, (std::vector<std::string>{"perch:a | stale -- removed ready file | warn",
                                            "perch:b | stale -- removed ready file | warn"}));
  EXPECT_FALSE(fs::exists(v / "a" / "ready"));
  EXPECT_FALSE(fs::exists(v / "a" / "nested" / "b" / "ready"));
  // Fixing takes away the ready marker only, and the perch's record stays.
  EXPECT_TRUE(fs::exists(v / "a" / "nested" / "b" / "info.json"));
}

struct DuplicateCase {
  bool fix;
  bool live;
  bool flat_hosts_child;
  // Goes between the shared base text and " | warn"; it is empty for a live leftover under fix,
  // which is reported without a note.
  std::string suffix;
  bool removed;
  std::uint64_t pending = 0;  // messages waiting in the flat leftover's spool
};

TEST(DoctorDuplicatePerches, ReportsFlatLeftoverAndRemovesItOnlyWhenSafe) {
  const std::string base =
      "perch:alice | stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
  // Only one case deletes: fix on, pid dead, no child and no pending messages. Each other fix case
  // changes one of these and must keep the directory.
  const std::vector<DuplicateCase> cases = {
      {false, false, false, " (pid dead — pass --fix to auto-clean)", false},
      {false, true, false, " (pid alive — manual cleanup pending death)", false},
      {true, false, false, " (auto-cleaned)", true},
      {true, false, true,
       " (pid dead but flat path hosts non-empty nested/ — refused hard delete to preserve "
       "children)",
       false},
      {true, true, false, "", false},
      {false, false, false, " (pid dead — pass --fix to auto-clean)", false, 5},
      {true, false, false, " -- kept: holds 5 pending messages", false, 5},
  };
  const std::string dead = std::to_string(test::dead_pid());
  const std::string me = std::to_string(platform::current_pid());
  for (const DuplicateCase& c : cases) {
    TempHome home;
    fs::path v = home.vynery();
    make_perch(v / "alice", info_json("alice", "listener", c.live ? me : dead), c.live);
    // Created in every case, so the auto-cleaned one also proves that an empty nested/ does not
    // block removal.
    fs::create_directories(v / "alice" / "nested");
    if (c.flat_hosts_child) fs::create_directories(v / "alice" / "nested" / "child");
    if (c.pending > 0) test::fill_spool(v / "alice", c.pending, c.pending);
    make_perch(v / "bob" / "nested" / "alice", info_json("alice"));
    std::string label = "fix " + std::to_string(c.fix) + " live " + std::to_string(c.live) +
                        " child " + std::to_string(c.flat_hosts_child) + " pending " +
                        std::to_string(c.pending);
    DoctorRun run(home.layout(), c.fix);
    EXPECT_EQ(rows_text(check_duplicate_perches(run)),
              std::vector<std::string>{base + c.suffix + " | warn"})
        << label;
    EXPECT_EQ(fs::exists(v / "alice"), !c.removed) << label;
    // The nested copy must survive whatever happens to the flat one.
    EXPECT_TRUE(fs::exists(v / "bob" / "nested" / "alice" / "info.json")) << label;
  }
}

TEST(DoctorDuplicatePerches, OnlyFlatPlusNestedRecordsAreDuplicates) {
  TempHome home;
  fs::path v = home.vynery();
  make_perch(v / "h1" / "nested" / "twin", info_json("twin"));
  make_perch(v / "h2" / "nested" / "twin", info_json("twin"));
  make_perch(v / "norec" / "nested" / "x", std::nullopt);
  make_perch(v / "norec", std::nullopt);
  make_perch(v / "h1" / "nested" / "norec", info_json("norec"));
  // Fix is on so that wrongly taking norec for a duplicate could also show up as a lost directory.
  // Its flat side has no record, and twin has two nested copies but no flat one.
  DoctorRun run(home.layout(), true);
  EXPECT_EQ(
      rows_text(check_duplicate_perches(run)),
      std::vector<std::string>{"duplicate perches | no flat+nested duplicates detected | pass"});
  EXPECT_TRUE(fs::exists(v / "norec"));
}

}  // namespace
}  // namespace vyn
