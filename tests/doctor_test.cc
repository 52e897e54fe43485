/*
 * Runs the whole doctor over temporary homes and checks the order of its rows, their totals and
 * what happens on disk, then tests the helpers that list perch directories and pick an id for a
 * path. doctor_result reports with its fix flag off and repairs with it on. Its checks share one
 * disk, so in a fix run a later check reads what an earlier repair left. Where a test compares
 * both modes on one home, the report run has to come first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/record_file.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/process.h"
#include "support/home.h"
#include "vyn/doctor/doctor.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using test::info_json;
using test::make_perch;
using test::TempHome;

std::vector<std::string> names_of(const DoctorOutcome& outcome) {
  std::vector<std::string> names;
  for (const DoctorCheck& check : outcome.checks) names.push_back(check.name);
  return names;
}

// Both texts must match in full, while status and place are ignored. An EXPECT_FALSE on this also
// holds when just the wording differs, so keep the strings in step with the doctor's.
bool has_row(const DoctorOutcome& outcome, const std::string& name, const std::string& detail) {
  return std::any_of(outcome.checks.begin(), outcome.checks.end(),
                     [&](const DoctorCheck& c) { return c.name == name && c.detail == detail; });
}

// Recounts the rows and compares the result with the stored totals. A status other than these
// three is reported as a failure, because no total would cover it.
void expect_counts_add_up(const DoctorOutcome& outcome) {
  std::uint32_t pass = 0, warn = 0, fail = 0;
  for (const DoctorCheck& check : outcome.checks) {
    if (check.status == CheckStatus::Pass)
      ++pass;
    else if (check.status == CheckStatus::Warn)
      ++warn;
    else if (check.status == CheckStatus::Fail)
      ++fail;
    else
      ADD_FAILURE() << "status " << word(check.status);
  }
  EXPECT_EQ(outcome.pass_count, pass);
  EXPECT_EQ(outcome.warn_count, warn);
  EXPECT_EQ(outcome.fail_count, fail);
  EXPECT_EQ(std::size_t{pass} + warn + fail, outcome.checks.size());
}

// Every path under `root` with its kind and, for regular files, its contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string key = entry.path().lexically_relative(root).generic_string();
    // This test comes first because is_directory follows links and would record a link to a
    // directory as "dir".
    if (entry.is_symlink())
      out[key] = "link";
    else if (entry.is_directory())
      out[key] = "dir";
    else
      out[key] = "file:" + read_file(entry.path()).value_or("?");
  }
  return out;
}

bool is_spool_file(const std::string& relative) {
  std::string name = fs::path(relative).filename().string();
  return name.starts_with("spool.db");
}

// SQLite's WAL index beside a database: every reader records in it where it reads.
bool is_wal_index(const std::string& relative) { return relative.ends_with("-shm"); }

TEST(Doctor, FreshHomeYieldsTheAlwaysPresentRowsInOrder) {
  TempHome home;
  DoctorOutcome outcome = doctor_result(home.layout(), false);
  std::vector<std::string> names = names_of(outcome);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "dwy layout");
  EXPECT_EQ(names[1], "env vars");
  EXPECT_EQ(names.back(), "orphan workers");
  auto position = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // position gives names.size() for a missing name, which would pass as the larger side of the
  // comparisons below, so presence is checked first.
  for (const char* name : {"registry", "sync", "stale perches", "orphan dirs", "pid files",
                           "duplicate perches", "orphan vethras"}) {
    EXPECT_LT(position(name), static_cast<long>(names.size())) << name;
  }
  EXPECT_LT(position("stale perches"), position("orphan dirs"));
  EXPECT_LT(position("orphan dirs"), position("registry"));
  EXPECT_LT(position("registry"), position("pid files"));
  EXPECT_LT(position("pid files"), position("sync"));
  EXPECT_LT(position("sync"), position("duplicate perches"));
  EXPECT_LT(position("duplicate perches"), position("orphan vethras"));
  // The layout check runs first, before later checks create the mailbox root.
  EXPECT_EQ(outcome.checks.front().status, CheckStatus::Fail);
  EXPECT_EQ(outcome.checks.front().detail,
            "missing: vynery, vethras/tracked, pulses, status, logs_latest");
  expect_counts_add_up(outcome);
}

// A home with something for every repairing check to find.
void build_troubled_home(const TempHome& home) {
  const Home layout = home.layout();
  const fs::path& v = layout.vynery;
  std::string dead = std::to_string(test::dead_pid());
  // The last argument adds the ready marker: a perch that says it is ready while its process is
  // dead is the stale case.
  make_perch(v / "stale", info_json("stale", "listener", dead), true);
  test::write_file(v / "orphan" / "leftover.txt", "x");
  // The time is set after the file is written, because adding an entry to a directory updates the
  // directory's own time.
  test::set_mtime(v / "orphan", 600);
  make_perch(v / "host", info_json("host", "listener", dead));
  test::write_file(v / "host" / "nested" / "kid" / "ready", "");
  test::set_mtime(v / "host" / "nested" / "kid", 600);
  // The same id nested under host and, on the next line, at the top level gives the duplicate
  // check its pair.
  make_perch(v / "host" / "nested" / "alice", info_json("alice", "listener", dead));
  make_perch(v / "alice", info_json("alice", "listener", dead));
  make_perch(v / "a-w1", info_json("a-w1", "working", dead));
  test::write_wrapper_pid(home.home(), "gone", dead);
  test::add_registry_row(v, "stale", "127.0.0.1:9", std::int64_t{std::stoll(dead)});
  test::write_file(home.home() / "settings.json", "{\"sync\": {\"state\": \"declined\"}}");
  // A worktree whose directory is gone: pruning it is a repair.
  fs::path seed = layout.tracked / "seed";
  test::make_seed(seed);
  test::add_worktree(seed, layout.tracked / "agents" / "ghost", "a-ghost");
  test::add_worktree(seed, layout.tracked / "agents" / "kept", "a-kept");
  fs::remove_all(layout.tracked / "agents" / "ghost");
}

TEST(Doctor, WithoutFixNothingOnDiskIsRemovedOrChanged) {
  if (test::no_git_on_windows()) GTEST_SKIP() << "git is not installed";
  TempHome home;
  build_troubled_home(home);
  std::map<std::string, std::string> before = snapshot(home.home());

  testing::internal::CaptureStderr();
  DoctorOutcome outcome = doctor_result(home.layout(), false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  expect_counts_add_up(outcome);
  // Guards against an empty pass: a home without trouble would give the comparisons below nothing
  // to prove.
  EXPECT_GT(outcome.warn_count, 0u);

  std::map<std::string, std::string> after = snapshot(home.home());
  for (const auto& [path, what] : before) {
    auto found = after.find(path);
    if (found == after.end()) {
      ADD_FAILURE() << path << " was removed";
      continue;
    }
    // Opening the mailbox database may rewrite these files, so their contents are free to change;
    // their removal was already caught above.
    if (!is_spool_file(path) && !is_wal_index(path)) {
      EXPECT_EQ(found->second, what) << path << " was changed";
    }
  }
  for (const auto& [path, what] : after) {
    if (before.contains(path)) continue;
    // New directories and spool files are allowed, because even a report run may create the
    // mailbox root and open its database.
    EXPECT_TRUE(what == "dir" || is_spool_file(path)) << path << " was created";
  }
}

TEST(Doctor, InFixModeLaterChecksSeeWhatEarlierChecksLeft) {
  TempHome home;
  fs::path v = home.vynery();
  // A perch whose text pid makes it live for the liveness probe but stale for the stale
  // check: once its marker is gone, it is an offline own perch.
  make_perch(v / "textpid", info_json("textpid", "listener", "\"n/a\""), true);
  // A worker-named directory without a record: the orphan check removes it before the
  // orphan-worker count.
  fs::create_directories(v / "x-w1");
  test::set_mtime(v / "x-w1", 600);
  const std::string offline = "OFFLINE self perch (persists per D-05)";
  const std::string one_worker =
      "1 orphan worker perches detected (cleaned at next $LIVE start or signoff)";

  // This report run comes first, while the marker and x-w1 are still there. It therefore has no
  // offline row for textpid, and it counts one orphan worker.
  DoctorOutcome report = doctor_result(home.layout(), false);
  EXPECT_FALSE(has_row(report, "perch:textpid", offline));
  EXPECT_TRUE(has_row(report, "orphan workers", one_worker));

  testing::internal::CaptureStderr();
  DoctorOutcome fixed = doctor_result(home.layout(), true);
  testing::internal::GetCapturedStderr();
  // textpid gets two rows in this run: the stale check removes its marker, and a later check then
  // finds it offline.
  EXPECT_TRUE(has_row(fixed, "perch:textpid", "stale -- removed ready file"));
  EXPECT_TRUE(has_row(fixed, "perch:x-w1", "cleaned (top-level orphan removed)"));
  EXPECT_TRUE(has_row(fixed, "perch:textpid", offline));
  EXPECT_TRUE(has_row(fixed, "orphan workers", "no orphan worker perches detected"));
  expect_counts_add_up(fixed);
}

TEST(Doctor, AFlatDuplicateRemovedInFixModeIsGoneForTheOrphanWorkerCount) {
  TempHome home;
  fs::path v = home.vynery();
  std::string dead = std::to_string(test::dead_pid());
  make_perch(v / "p", info_json("p", "listener", dead));
  // p-w1 exists twice, nested under its host p and flat at the top. The report counts both copies.
  // With fix on, the flat one is removed before the count is taken, which leaves 2 - 1 = 1.
  make_perch(v / "p" / "nested" / "p-w1", info_json("p-w1", "working", dead));
  make_perch(v / "p-w1", info_json("p-w1", "working", dead));
  const std::string two =
      "2 orphan worker perches detected (cleaned at next $LIVE start or signoff)";
  const std::string one =
      "1 orphan worker perches detected (cleaned at next $LIVE start or signoff)";

  EXPECT_TRUE(has_row(doctor_result(home.layout(), false), "orphan workers", two));
  DoctorOutcome fixed = doctor_result(home.layout(), true);
  EXPECT_FALSE(fs::exists(v / "p-w1"));
  EXPECT_TRUE(has_row(fixed, "orphan workers", one));
}

TEST(DoctorCandidates, ListsDirectoriesWithTheirNestedChildrenRightAfterThem) {
  TempHome home;
  fs::path v = home.vynery();
  fs::create_directories(v / "a" / "nested" / "b");
  test::write_file(v / "a" / "nested" / "file", "");
  fs::create_directories(v / "c");
  // A top-level directory that happens to be called nested is an ordinary candidate; the one
  // inside `a` is just a container and is left out.
  fs::create_directories(v / "nested");
  test::write_file(v / "f", "");

  auto found = perch_candidates(v);
  ASSERT_TRUE(found.has_value());
  std::vector<fs::path> expected_a = {v / "a", v / "a" / "nested" / "b"};
  std::vector<fs::path> got = *found;
  ASSERT_EQ(got.size(), 4u);
  // The order of the top-level directories depends on the file system, so `a` is searched for and
  // its child expected one place further.
  auto a = std::find(got.begin(), got.end(), v / "a");
  ASSERT_NE(a, got.end());
  ASSERT_NE(a + 1, got.end());
  EXPECT_EQ(*(a + 1), v / "a" / "nested" / "b");
  std::set<fs::path> all(got.begin(), got.end());
  EXPECT_EQ(all, (std::set<fs::path>{v / "a", v / "a" / "nested" / "b", v / "c", v / "nested"}));

  // A missing root gives no value rather than an empty list.
  EXPECT_FALSE(perch_candidates(home.home() / "missing").has_value());
}

TEST(DoctorCandidates, NestedDirectoryAndGuardingId) {
  const fs::path v = fs::path("root") / "vynery";
  // The parent's name decides, and case counts, so "Nested" is no match. vynery/nested does not
  // lie inside a nested directory itself, so the third is false.
  EXPECT_TRUE(is_nested_dir(v / "x" / "nested" / "y"));
  EXPECT_FALSE(is_nested_dir(v / "x" / "Nested" / "y"));
  EXPECT_FALSE(is_nested_dir(v / "nested"));

  struct Case {
    fs::path path;
    std::string id;
  };
  // A -vethra suffix is cut off and wins over the host, so x/nested/y-vethra gives y. Otherwise a
  // nested path gives its host x, and a top-level one its own name. In the last case nothing
  // stands above nested to be the host, so y's own name is used.
  for (const Case& c : std::vector<Case>{
           {v / "x" / "nested" / "y", "x"},
           {v / "x" / "nested" / "y-vethra", "y"},
           {v / "bob-vethra", "bob"},
           {v / "z", "z"},
           {fs::path("nested") / "y", "y"},
       }) {
    EXPECT_EQ(guarding_id(c.path), c.id) << c.path;
  }
}

// A row says whether --fix would repair it, and the repair leaves nothing fixable: missing
// layout directories, a stale perch, an orphan directory, a dead wrapper pid file and a
// registry row nobody listens on.
TEST(DoctorFixable, RowsSayWhatTheRepairTakesCareOf) {
  TempHome home;
  const fs::path v = home.vynery();
  const std::string dead = std::to_string(test::dead_pid());
  make_perch(v / "stale", info_json("stale", "listener", dead, dead), true);
  test::write_file(v / "orphan" / "leftover.txt", "x");
  test::set_mtime(v / "orphan", 3600);
  test::write_wrapper_pid(home.home(), "gone", dead);
  test::add_registry_row(v, "ghost", "127.0.0.1:9", std::stoll(dead));

  // Collects the names of rows marked fixable and fails if one of them has passed, since a passing
  // row has nothing to repair.
  auto fixable_names = [](const DoctorOutcome& outcome) {
    std::set<std::string> names;
    for (const auto& check : outcome.checks) {
      if (!check.fixable) continue;
      names.insert(check.name);
      EXPECT_NE(check.status, CheckStatus::Pass) << check.name;
    }
    return names;
  };
  EXPECT_EQ(fixable_names(doctor_result(home.layout(), false)),
            (std::set<std::string>{"dwy layout", "perch:stale", "perch:orphan",
                                   "pid:.vethra-wrapper-gone.pid", "registry"}));
  // The fix run's own rows are already free of the mark; the report run after it reads the disk
  // again and confirms it.
  EXPECT_TRUE(fixable_names(doctor_result(home.layout(), true)).empty());
  EXPECT_TRUE(fixable_names(doctor_result(home.layout(), false)).empty());
}

}  // namespace
}  // namespace vyn
