/*
 * Tests the doctor checks that judge directory structure: the home's required subdirectories,
 * mailbox directories without a record, nested vethra perches without a host record, and offline
 * workers. Each test shapes a temporary home on disk, runs a check on it and compares the rows as
 * text, often together with what is left on disk. Ages are faked by setting modification times
 * after a directory is filled, since adding an entry would make it young again. The orphan
 * directory check puts its messages in run.notices and must print nothing itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
using test::set_mtime;
using test::TempHome;

// Every path under `root`, relative and sorted.
std::vector<std::string> tree(const fs::path& root) {
  // Only paths are collected, so comparing two results shows entries added, removed or renamed,
  // but not changed contents or times. Sorting is needed because iteration order is unspecified.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.push_back(entry.path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An empty directory last modified `seconds_ago` seconds ago.
fs::path make_aged_dir(const fs::path& dir, long long seconds_ago) {
  fs::create_directories(dir);
  // The time is set after creation and only on the last directory; parents created on the way stay
  // young. A negative age lies in the future: -3600 means one hour ahead.
  set_mtime(dir, seconds_ago);
  return dir;
}

TEST(DoctorLayout, ReportsMissingSubdirectoriesInOrderWithoutCreatingThem) {
  TempHome home;
  EXPECT_EQ(
      rows_text({check_layout(home.layout())}),
      std::vector<std::string>{
          "dwy layout | missing: vynery, vethras/tracked, pulses, status, logs_latest | fail"});
  // The failing row must be a pure report: without the second argument the check creates nothing.
  EXPECT_FALSE(fs::exists(home.vynery()));
  EXPECT_FALSE(fs::exists(home.home() / "status"));

  fs::create_directories(home.vynery());
  fs::create_directories(home.home() / "vethras" / "tracked");
  // The check asks whether the path exists, not whether it is a directory, so status drops out of
  // the missing list.
  test::write_file(home.home() / "status", "a regular file counts");
  EXPECT_EQ(rows_text({check_layout(home.layout())}),
            std::vector<std::string>{"dwy layout | missing: pulses, logs_latest | fail"});

  fs::create_directories(home.home() / "pulses");
  fs::create_directories(home.home() / "logs_latest");
  DoctorCheck row = check_layout(home.layout());
  EXPECT_EQ(row.status, CheckStatus::Pass);
  EXPECT_EQ(row.detail, "all subdirectories present at " + home.home().string());
}

TEST(DoctorLayout, FixCreatesTheMissingSubdirectoriesAndSaysSo) {
  TempHome home;
  fs::create_directories(home.vynery());
  // A successful repair is still a warning, so the user learns that something was missing. Only
  // the next run, which finds everything in place, passes.
  EXPECT_EQ(
      rows_text({check_layout(home.layout(), true)}),
      std::vector<std::string>{
          "dwy layout | created missing: vethras/tracked, pulses, status, logs_latest | warn"});
  EXPECT_EQ(check_layout(home.layout(), true).status, CheckStatus::Pass);

  // A file where a directory's parent should be: the repair fails, and the row says so.
  TempHome blocked;
  // With a regular file named vethras, the directory vethras/tracked cannot be created.
  test::write_file(blocked.home() / "vethras", "x");
  DoctorCheck row = check_layout(blocked.layout(), true);
  EXPECT_EQ(row.status, CheckStatus::Fail);
  // The list names all five entries found missing before the repair. Only the start is compared,
  // because the rest depends on the error met.
  EXPECT_TRUE(
      row.detail.starts_with("missing: vynery, vethras/tracked, pulses, status, "
                             "logs_latest (could not create: "))
      << row.detail;
}

// One mailbox shape and the rows it must give. The build function receives the home, for wrapper
// pid files, and the mailbox root, for perches.
struct OrphanCase {
  const char* label;
  std::function<void(const fs::path& home, const fs::path& v)> build;
  std::vector<std::string> expected;
};

TEST(DoctorOrphanDirs, JudgesCandidatesWithoutTouchingAnythingWhenNotFixing) {
  const std::string none = "orphan dirs | no orphan perch directories detected | pass";
  // A candidate that is spared still shows up as a count in the passing row, which tells this
  // apart from a mailbox without candidates.
  const std::string one_spared =
      "orphan dirs | no orphan perch directories detected (1 candidate(s) within grace or "
      "wrapper-protected) | pass";
  const std::string me = std::to_string(platform::current_pid());
  // The ages used are 10 seconds, which is spared, and 120 seconds, which is reported, so the
  // grace period ends somewhere between them. A future time counts as young.
  const std::vector<OrphanCase> cases = {
      {"empty root", [](auto&, auto&) {}, {none}},
      {"young top-level dir", [](auto&, auto& v) { make_aged_dir(v / "x", 10); }, {one_spared}},
      {"old top-level dir",
       [](auto&, auto& v) { make_aged_dir(v / "x", 120); },
       {"perch:x | orphan top-level dir (pass --fix to GC) | warn"}},
      {"modified in the future",
       [](auto&, auto& v) { make_aged_dir(v / "x", -3600); },
       {one_spared}},
      {"old perch with a record",
       [](auto&, auto& v) {
         // Writing the record touches the directory, so it is aged afterwards. Old age alone does
         // not make an orphan: the record keeps it from being a candidate.
         make_perch(v / "x", info_json("x"));
         set_mtime(v / "x", 120);
       },
       {none}},
      {"old dir named nested", [](auto&, auto& v) { make_aged_dir(v / "nested", 120); }, {none}},
      {"old host of a nested perch",
       [](auto&, auto& v) {
         // The host h has no record of its own, but a nested perch with one keeps it from being
         // judged an orphan.
         make_perch(v / "h" / "nested" / "c", info_json("c"));
         set_mtime(v / "h", 120);
       },
       {none}},
      {"old nested dir",
       [](auto&, auto& v) {
         make_perch(v / "h", info_json("h"));
         make_aged_dir(v / "h" / "nested" / "c", 120);
       },
       {"perch:c | orphan nested perch (pass --fix to GC) | warn"}},
      {"old nested dir whose host wrapper lives",
       [me](auto& home, auto& v) {
         // Only c counts as a candidate, although h has no record either. The live wrapper of the
         // host h protects c despite its age.
         make_aged_dir(v / "h" / "nested" / "c", 120);
         test::write_wrapper_pid(home, "h", me);
       },
       {one_spared}},
      {"old vethra dir whose agent wrapper lives",
       [me](auto& home, auto& v) {
         // The wrapper file is named for bob, not bob-vethra: a vethra directory is protected by
         // the wrapper of the agent whose name precedes the suffix.
         make_aged_dir(v / "bob-vethra", 120);
         test::write_wrapper_pid(home, "bob", me);
       },
       {one_spared}},
  };
  for (const OrphanCase& c : cases) {
    TempHome home;
    fs::path v = home.vynery();
    c.build(home.home(), v);
    DoctorRun run(home.layout(), false);  // creates the mailbox root of the empty case
    // Taken after the DoctorRun is built, because iterating over a root that does not exist yet
    // would throw.
    std::vector<std::string> before = tree(v);
    testing::internal::CaptureStderr();
    std::vector<DoctorCheck> rows = check_orphan_dirs(run);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.label;
    EXPECT_TRUE(run.notices.empty()) << c.label;
    EXPECT_EQ(rows_text(rows), c.expected) << c.label;
    EXPECT_EQ(tree(v), before) << c.label;
  }
}

TEST(DoctorOrphanDirs, FixRemovesTopLevelOrphanAndWritesOneNotice) {
  TempHome home;
  fs::path v = home.vynery();
  test::write_file(v / "x" / "leftover.txt", "data");
  // Must follow the write above, which would otherwise leave x with a fresh modification time and
  // inside the grace period.
  set_mtime(v / "x", 120);
  make_perch(v / "kept", info_json("kept"));
  DoctorRun run(home.layout(), true);
  testing::internal::CaptureStderr();
  std::vector<DoctorCheck> rows = check_orphan_dirs(run);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller shows the notices";
  EXPECT_EQ(run.notices, std::vector<std::string>{"CLEANED:x (orphan top-level — dir removed)"});
  EXPECT_EQ(rows_text(rows),
            std::vector<std::string>{"perch:x | cleaned (top-level orphan removed) | warn"});
  EXPECT_FALSE(fs::exists(v / "x"));
  // Removal must stay confined to the orphan; its neighbour with a record is untouched.
  EXPECT_TRUE(fs::exists(v / "kept" / "info.json"));
}

TEST(DoctorOrphanDirs, FixSoftCleansNestedOrphanKeepingItsData) {
  TempHome home;
  fs::path v = home.vynery();
  // The host has a record, so c, which has none, is the only candidate.
  make_perch(v / "h", info_json("h"));
  fs::path c = v / "h" / "nested" / "c";
  // The spool here is not a real database. That does not hold back a nested cleanup, which keeps
  // the spool anyway, whereas a top-level orphan with an unreadable spool is left alone.
  for (const char* file : {"ready", "poison", ".idle-ready", ".has-messages", "spool.db",
                           "notes.txt", "inbox/1.msg", "inbox/keep.txt"}) {
    test::write_file(c / file, "x");
  }
  set_mtime(c, 120);
  DoctorRun run(home.layout(), true);
  testing::internal::CaptureStderr();
  std::vector<DoctorCheck> rows = check_orphan_dirs(run);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller shows the notices";
  EXPECT_EQ(run.notices,
            std::vector<std::string>{"SOFT-CLEANED:c (nested orphan — data preserved)"});
  EXPECT_EQ(rows_text(rows),
            std::vector<std::string>{
                "perch:c | soft-cleaned (nested — preserved info.json/spool.db) | warn"});
  // Only the marker files and the .msg file in the inbox go; keep.txt beside it stays, so the
  // inbox is not emptied wholesale.
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/1.msg"}) {
    EXPECT_FALSE(fs::exists(c / gone)) << gone;
  }
  for (const char* kept : {"spool.db", "notes.txt", "inbox/keep.txt"}) {
    EXPECT_TRUE(fs::exists(c / kept)) << kept;
  }
}

TEST(DoctorOrphanDirs, FixNeverRemovesWhatSymbolicLinksPointTo) {
  TempHome home;
  test::TempDir outside;
  test::write_file(outside.path() / "precious.txt", "keep me");
  fs::path v = home.vynery();
  std::error_code ec;
  // Two links are tried: one inside a real orphan, which must be unlinked without descending into
  // its target, and one that is itself a top-level entry.
  fs::create_directories(v / "x");
  fs::create_directory_symlink(outside.path(), v / "x" / "link", ec);
  if (ec) GTEST_SKIP() << "cannot create symbolic links here: " << ec.message();
  fs::create_directory_symlink(outside.path(), v / "y", ec);
  ASSERT_FALSE(ec);
  // Set after the link is created, since adding an entry to x renews its time.
  set_mtime(v / "x", 120);
  set_mtime(outside.path(), 120);  // the linked top-level candidate's time is its target's

  DoctorRun run(home.layout(), true);
  testing::internal::CaptureStderr();
  std::vector<DoctorCheck> rows = check_orphan_dirs(run);
  testing::internal::GetCapturedStderr();
  // Both x and y get a row, although only x is removed.
  EXPECT_EQ(rows.size(), 2u);
  // symlink_status does not follow links, so the test also fails if a dangling link were left at
  // this path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(v / "x")));
  EXPECT_TRUE(fs::is_symlink(v / "y"));  // only real directories are removed
  EXPECT_TRUE(fs::exists(outside.path() / "precious.txt"));
}

// Repair is on and the directories are old enough, so the spool alone holds back the removal.
// Pending messages and an unreadable spool both count as a reason to keep, and the row says which
// one applied.
TEST(DoctorOrphanDirs, FixKeepsTopLevelOrphanWhoseSpoolMayHoldMessages) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& dir)> build;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"three pending messages", [](auto& dir) { test::fill_spool(dir, 3, 12); },
       "orphan top-level dir -- kept: holds 3 pending messages"},
      {"spool that cannot be read",
       [](auto& dir) { test::write_file(dir / "spool.db", "not a database"); },
       "orphan top-level dir -- kept: spool.db could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    fs::path v = home.vynery();
    c.build(v / "x");
    set_mtime(v / "x", 120);
    DoctorRun run(home.layout(), true);
    testing::internal::CaptureStderr();
    std::vector<DoctorCheck> rows = check_orphan_dirs(run);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Nothing was removed, so there is no notice to show.
    EXPECT_TRUE(run.notices.empty());
    EXPECT_EQ(rows_text(rows), std::vector<std::string>{"perch:x | " + c.detail + " | warn"});
    EXPECT_TRUE(fs::exists(v / "x" / "spool.db"));
  }
}

TEST(DoctorMailboxRoot, UnlistableRootIsReportedPerCheck) {
  TempHome home;
  // A regular file in place of the mailbox root makes listing fail for every check below, and each
  // answers in its own way: no rows, a warning or a pass.
  test::write_file(home.vynery(), "not a directory");
  DoctorRun run(home.layout(), true);
  EXPECT_TRUE(check_orphan_dirs(run).empty());
  EXPECT_EQ(rows_text(check_stale_perches(run)),
            std::vector<std::string>{"stale perches | could not read vynery directory | warn"});
  EXPECT_EQ(
      rows_text(check_duplicate_perches(run)),
      std::vector<std::string>{"duplicate perches | no flat+nested duplicates detected | pass"});
  EXPECT_EQ(check_orphan_workers(run).status, CheckStatus::Pass);
  // No value means the root could not be listed, which callers can tell apart from an empty list
  // of candidates.
  EXPECT_FALSE(perch_candidates(home.vynery()).has_value());
}

TEST(DoctorOrphanVethras, ReportsNestedVethraWhoseHostHasNoRecord) {
  TempHome home;
  fs::path v = home.vynery();
  // The directory h exists only as the parent of nested and has no record, which is what makes
  // h-vethra an orphan.
  make_perch(v / "h" / "nested" / "h-vethra", info_json("h-vethra", "vethra"));
  make_perch(v / "g", info_json("g"));
  make_perch(v / "g" / "nested" / "g-vethra", info_json("g-vethra", "vethra"));
  // A top-level vethra has no host directory above it and is not reported.
  make_perch(v / "solo-vethra", info_json("solo-vethra", "vethra"));
  EXPECT_EQ(rows_text(check_orphan_vethras(DoctorRun(home.layout(), false))),
            std::vector<std::string>{
                "perch:h-vethra | orphan vethra h-vethra under missing parent h | warn"});

  // Giving h a record is enough to clear the warning; the vethra itself is unchanged.
  make_perch(v / "h", info_json("h"));
  EXPECT_EQ(rows_text(check_orphan_vethras(DoctorRun(home.layout(), false))),
            std::vector<std::string>{
                "orphan vethras | all vethra perches have a present parent Self | pass"});
}

TEST(DoctorOrphanWorkers, CountsOfflineFlatAndNestedWorkersAndRemovesNothing) {
  TempHome home;
  fs::path v = home.vynery();
  EXPECT_EQ(rows_text({check_orphan_workers(DoctorRun(home.layout(), false))}),
            std::vector<std::string>{"orphan workers | no orphan worker perches detected | pass"});

  std::string dead = std::to_string(test::dead_pid());
  std::string me = std::to_string(platform::current_pid());
  // Of the four workers, two are offline: a-w1 has a ready marker but a dead pid, and p-w2 has a
  // live pid but no marker. The others, b-w3 and p-w4, have both and are not counted, which gives
  // the 2 in the row.
  make_perch(v / "a-w1", info_json("a-w1", "working", dead), /*ready=*/true);
  make_perch(v / "p", info_json("p"));
  make_perch(v / "p" / "nested" / "p-w2", info_json("p-w2", "working", me));  // no ready
  make_perch(v / "b-w3", info_json("b-w3", "working", me), /*ready=*/true);
  make_perch(v / "p" / "nested" / "p-w4", info_json("p-w4", "working", me), true);
  // Dead and in the same state as the workers, but its name lacks the -w and number ending, so it
  // does not raise the count.
  make_perch(v / "not-a-worker", info_json("not-a-worker", "working", dead));
  EXPECT_EQ(rows_text({check_orphan_workers(DoctorRun(home.layout(), false))}),
            std::vector<std::string>{
                "orphan workers | 2 orphan worker perches detected (cleaned at next $LIVE "
                "start or signoff) | warn"});
  EXPECT_TRUE(fs::exists(v / "a-w1" / "ready"));
  EXPECT_TRUE(fs::exists(v / "p" / "nested" / "p-w2"));
}

}  // namespace
}  // namespace vyn
