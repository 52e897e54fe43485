// The doctor's sync and tracked checks, against real settings files and real git seeds with
// worktrees in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/vynery.h"
#include "support/home.h"
#include "vyn/doctor/doctor.h"

namespace vyn {

// The gtest and gmock matchers find this by argument-dependent lookup, so it must stay in vyn and
// outside the unnamed namespace. It leaves out `fixable`, so a row with a different repair flag
// still counts as equal here.
bool operator==(const DoctorCheck& a, const DoctorCheck& b) {
  return a.name == b.name && a.detail == b.detail && a.status == b.status;
}

void PrintTo(const DoctorCheck& row, std::ostream* out) {
  *out << "{" << row.name << " | " << row.detail << " | " << word(row.status) << "}";
}

namespace {

namespace fs = std::filesystem;
using test::TempHome;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr CheckStatus PASS = CheckStatus::Pass;
constexpr CheckStatus WARN = CheckStatus::Warn;
constexpr CheckStatus FAIL = CheckStatus::Fail;

fs::path tracked(const fs::path& home) { return home / "vethras" / "tracked"; }

// A directory that nested_repos counts as a repository: it holds a `.git` entry.
void make_repo(const fs::path& dir) { fs::create_directories(dir / ".git"); }

// ---- sync ----

const char* const UNSET = "not configured — run /vethra-sync-setup to enable cross-machine sync";
const char* const ALL_CLEAN = "all branches clean";

struct SyncCase {
  const char* label;
  const char* sync_json;  // nullptr: no settings file
  // The state row goes first, since it is compared by position and the test reads expected[0]; the
  // rows after it may stand in whatever order.
  std::vector<DoctorCheck> expected;
};

// CTest lists a case by its label, not by its bytes.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.label; }

class SyncCheck : public ::testing::TestWithParam<SyncCase> {};

// Every case has repositories agents/alice, agents/bob and projects/site.
TEST_P(SyncCheck, RowsFollowTheSettings) {
  const SyncCase& c = GetParam();
  TempHome home;
  if (c.sync_json) test::write_sync_settings(home.home(), c.sync_json);
  make_repo(tracked(home.home()) / "agents" / "alice");
  make_repo(tracked(home.home()) / "agents" / "bob");
  make_repo(tracked(home.home()) / "projects" / "site");
  // A directory without a .git entry must give no row. No case expects one for it, so counting it
  // would break the match in the cases that list branches.
  fs::create_directories(tracked(home.home()) / "projects" / "not-a-repo");

  auto rows = check_sync(DoctorRun(home.layout(), false));
  ASSERT_FALSE(rows.empty());
  // The match below ignores order, so this line alone pins the state row to the front.
  EXPECT_EQ(rows[0], c.expected[0]);
  // Branch rows follow the directory listing, whose order is the file system's.
  EXPECT_THAT(rows, UnorderedElementsAreArray(c.expected));
}

// The folder picks the kind and the prefix: agents/alice becomes sync:agent:a-alice and
// projects/site becomes sync:project:p-site. All three rows share one detail and status because
// the settings hold one sync state for the whole home.
std::vector<DoctorCheck> branch_rows(const std::string& detail, CheckStatus status) {
  return {{"sync:agent:a-alice", status, detail},
          {"sync:agent:a-bob", status, detail},
          {"sync:project:p-site", status, detail}};
}

// Puts the state row ahead of the branch rows, so that expected[0] is the one compared by
// position.
std::vector<DoctorCheck> with(DoctorCheck first, std::vector<DoctorCheck> rest) {
  rest.insert(rest.begin(), std::move(first));
  return rest;
}

// Enabled sync gives branch rows once something is wrong: two failures with reason timeout give
// WARN, while a retry time still ahead of the clock (2999) or the reason user-disabled gives FAIL.
// A retry time in the past (2000) counts as clean. A failure count of -1 makes the settings count
// as not configured. Reasons match exactly, so "remote-404 " with its trailing space gets the
// general text. The labels become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    States, SyncCheck,
    ::testing::Values(
        SyncCase{"NoSettingsFile", nullptr, {{"sync", WARN, UNSET}}},
        SyncCase{"UnreadableSettingsAreUnset",
                 R"({"state":"enabled","consecutive_failures":-1})",
                 {{"sync", WARN, UNSET}}},
        SyncCase{"EnabledWithoutRemote",
                 R"({"state":"enabled"})",
                 {{"sync", PASS, "enabled; remote=-"}, {"sync:branches", PASS, ALL_CLEAN}}},
        SyncCase{
            "EnabledFailing",
            R"({"state":"enabled","remote_url":"git@host:me/t.git","consecutive_failures":2,
                     "last_failure_reason":"timeout","acked_ts":"2026-01-02T03:04:05Z"})",
            with({"sync", PASS, "enabled; remote=git@host:me/t.git"},
                 branch_rows("last-ok=2026-01-02T03:04:05Z last-err=timeout retry-after=-", WARN))},
        SyncCase{"BackingOffFailsEveryBranch",
                 R"({"state":"enabled","next_retry_after_ts":"2999-01-01T00:00:00Z"})",
                 with({"sync", PASS, "enabled; remote=-"},
                      branch_rows("last-ok=- last-err=- retry-after=2999-01-01T00:00:00Z", FAIL))},
        SyncCase{"RetryTimePassed",
                 R"({"state":"enabled","next_retry_after_ts":"2000-01-01T00:00:00Z"})",
                 {{"sync", PASS, "enabled; remote=-"}, {"sync:branches", PASS, ALL_CLEAN}}},
        SyncCase{
            "EnabledWithFatalReason",
            R"({"state":"enabled","consecutive_failures":1,"last_failure_reason":"user-disabled"})",
            with({"sync", PASS, "enabled; remote=-"},
                 branch_rows("last-ok=- last-err=user-disabled retry-after=-", FAIL))},
        SyncCase{
            "Declined",
            R"({"state":"declined","recovered_aborts":3})",
            {{"sync", PASS, "declined — user opted out (re-run /vethra-sync-setup to override)"},
             {"sync:recovered-aborts", WARN,
              "3 stale rebase state(s) auto-recovered since last enable — persistent breakage may "
              "indicate disk/permissions issue"}}},
        SyncCase{"RemindLater",
                 R"({"state":"remind-later","remind_after_ts":"2026-05-01T00:00:00Z"})",
                 {{"sync", PASS, "remind-later; next prompt after 2026-05-01T00:00:00Z"}}},
        SyncCase{"RemindLaterUnset",
                 R"({"state":"remind-later"})",
                 {{"sync", PASS, "remind-later; next prompt after (unset)"}}},
        SyncCase{"FailingWithoutReason",
                 R"({"state":"failing","consecutive_failures":4})",
                 {{"sync", FAIL, "FAILING ((unknown)); re-run /vethra-sync-setup if persistent"}}},
        SyncCase{
            "FailingOtherReason",
            R"({"state":"failing","last_failure_reason":"remote-404 "})",
            {{"sync", FAIL, "FAILING (remote-404 ); re-run /vethra-sync-setup if persistent"}}},
        SyncCase{"FailingRemoteGone",
                 R"({"state":"failing","last_failure_reason":"remote-404"})",
                 {{"sync", FAIL,
                   "FAILING (remote-404 — repo gone or never created); run /vethra-sync-setup to "
                   "re-create remote"}}},
        SyncCase{
            "FailingUserDisabled",
            R"({"state":"failing","last_failure_reason":"user-disabled","recovered_aborts":1})",
            {{"sync", FAIL,
              "disabled by user (re-run /vethra-sync-setup without --disable to re-enable)"},
             {"sync:recovered-aborts", WARN,
              "1 stale rebase state(s) auto-recovered since last enable — persistent breakage may "
              "indicate disk/permissions issue"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// One failure would give branch rows if there were repositories. With none, the state row stands
// alone, and "all branches clean" is absent too, because it stands for a sync without trouble.
TEST(SyncCheck, StrugglingWithoutRepositoriesHasOnlyTheStateRow) {
  TempHome home;
  test::write_sync_settings(home.home(), R"({"state":"enabled","consecutive_failures":1})");
  EXPECT_THAT(check_sync(DoctorRun(home.layout(), false)),
              ElementsAre(DoctorCheck{"sync", PASS, "enabled; remote=-"}));
}

// The whole path decides the kind, the home's own part included. Here "agents" occurs in
// secret-agents-home, so projects/site is reported as sync:agent:a-site, where the table above has
// sync:project:p-site for the same folder.
TEST(SyncCheck, HomePathContainingAgentsMakesEveryBranchAnAgent) {
  test::TempDir base;
  const fs::path home = base.path() / "secret-agents-home";
  test::write_sync_settings(home, R"({"state":"enabled","consecutive_failures":1})");
  make_repo(tracked(home) / "projects" / "site");

  const std::string detail = "last-ok=- last-err=- retry-after=-";
  EXPECT_THAT(check_sync(DoctorRun(Home::at(home), false)),
              ElementsAre(DoctorCheck{"sync", PASS, "enabled; remote=-"},
                          DoctorCheck{"sync:agent:a-site", WARN, detail}));
}

// ---- tracked ----

std::vector<std::string> worktree_paths(const fs::path& seed) {
  // Collects the worktrees git has on record for `seed`, the seed itself among them, whether or
  // not their directories still exist.
  std::vector<std::string> paths;
  std::string list = test::git({"-C", seed.string(), "worktree", "list", "--porcelain"});
  std::size_t at = 0;
  while ((at = list.find("worktree ", at)) != std::string::npos) {
    // Steps over the nine characters of "worktree ", to the start of the path and past this match,
    // so the next search moves on. In "worktree /s\n" the match is at 0, the path starts at 9 and
    // the newline is at 11, giving the two characters "/s".
    at += 9;
    paths.push_back(list.substr(at, list.find('\n', at) - at));
  }
  return paths;
}

TEST(TrackedCheck, GitMissingFails) {
  TempHome home;
  test::TempDir empty;
  // PATH must name the empty directory before the check runs, so that a search of it finds no git.
  test::ScopedEnv path("PATH", empty.path().string());
  EXPECT_THAT(check_tracked(DoctorRun(home.layout(), true)),
              ElementsAre(DoctorCheck{
                  "tracked", FAIL,
                  "git missing -- tracked-dir not versioned (commune/signoff still functional)"}));
}

TEST(TrackedCheck, SeedWithoutHeadIsNotYetInitialized) {
  if (test::no_git_on_windows()) GTEST_SKIP() << "git is not installed";
  TempHome home;
  // The seed directory exists but holds no repository. The directory alone must not count as
  // initialized, even in a fix run.
  fs::create_directories(tracked(home.home()) / "seed");
  EXPECT_THAT(
      check_tracked(DoctorRun(home.layout(), true)),
      ElementsAre(DoctorCheck{"tracked", PASS,
                              "not yet initialized (will auto-init on first commune/signoff)"}));
}

TEST(TrackedCheck, ReportsEveryWorktreeWithAgentSummaries) {
  if (test::no_git_on_windows()) GTEST_SKIP() << "git is not installed";
  TempHome home;
  const fs::path t = tracked(home.home());
  const fs::path seed = t / "seed";
  test::make_seed(seed);
  test::add_worktree(seed, t / "agents" / "alice", "a-alice");
  test::add_worktree(seed, t / "agents" / "bob", "a-bob");
  test::add_worktree(seed, t / "projects" / "site", "p-site");
  test::commit_in(t / "projects" / "site", 3);
  // Alice's tracked record lies in her worktree and is one of its two uncommitted changes.
  test::write_file(t / "agents" / "alice" / "info.json",
                   R"({"agent_id":"alice","last_started":"2026-03-01T10:00:00Z",)"
                   R"("last_machine_name":"box1","last_project_name":null})");
  test::write_file(t / "agents" / "alice" / "notes.txt", "draft\n");

  // Nothing here needs repair, so both modes must give the same rows, and the first pass must
  // leave the home as it was for the second.
  for (bool fix : {false, true}) {
    auto rows = check_tracked(DoctorRun(home.layout(), fix));
    // Six rows: one for the seed, three for the worktrees and two of summary for alice, the one
    // agent with an info.json.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (DoctorCheck{"tracked", PASS, "seed initialized at " + seed.string()}));
    // Worktrees come in git's order; alice's summary rows follow her own row.
    auto alice = std::find_if(rows.begin(), rows.end(),
                              [](const DoctorCheck& r) { return r.name == "tracked:agent:alice"; });
    ASSERT_NE(alice, rows.end());
    ASSERT_LE(alice + 3, rows.end());
    // The summary rows carry the plain name "tracked", so their place after alice's row is what
    // ties them to her. The null last_project_name shows as a dash.
    EXPECT_THAT(
        std::vector<DoctorCheck>(alice, alice + 3),
        ElementsAre(
            DoctorCheck{"tracked:agent:alice", WARN, "alice → a-alice → dirty (2 modified)"},
            DoctorCheck{"tracked", PASS,
                        "  last_started=2026-03-01T10:00:00Z, last_machine=box1, last_project=-"},
            DoctorCheck{"tracked", PASS,
                        "  path=" + (t / "agents" / "alice" / "info.json").string()}));
    EXPECT_THAT(rows,
                ::testing::Contains(DoctorCheck{"tracked:agent:bob", PASS, "bob → a-bob → clean"}));
    EXPECT_THAT(rows, ::testing::Contains(
                          DoctorCheck{"tracked:project:site", PASS, "site → p-site → 3 local"}));
  }
}

TEST(TrackedCheck, OrphanWorktreeIsListedAndPrunedOnlyWithFix) {
  if (test::no_git_on_windows()) GTEST_SKIP() << "git is not installed";
  TempHome home;
  const fs::path t = tracked(home.home());
  const fs::path seed = t / "seed";
  test::make_seed(seed);
  test::add_worktree(seed, t / "projects" / "w1", "p-w1");
  // Deleting the directory by hand leaves git's own entry for the worktree in the seed, which is
  // what makes it an orphan.
  fs::remove_all(t / "projects" / "w1");

  const DoctorCheck bare{"tracked", PASS, "seed initialized at " + seed.string()};
  const DoctorCheck orphan{"tracked", WARN,
                           "orphan worktree at seed/worktrees/w1 (run --fix to prune)"};
  EXPECT_THAT(check_tracked(DoctorRun(home.layout(), false)), ElementsAre(bare, orphan));
  // Two entries, the seed and w1: the report run has left git's record in place.
  EXPECT_EQ(worktree_paths(seed).size(), 2u);

  // The fix run still lists the orphan it found and then adds a row with the number pruned.
  EXPECT_THAT(
      check_tracked(DoctorRun(home.layout(), true)),
      ElementsAre(bare, orphan, DoctorCheck{"tracked", PASS, "pruned 1 orphan worktree(s)"}));
  EXPECT_THAT(worktree_paths(seed), ElementsAre(seed.string()));
  // A second fix run finds nothing, and then there is no row about zero pruned worktrees.
  EXPECT_THAT(check_tracked(DoctorRun(home.layout(), true)), ElementsAre(bare));
}

}  // namespace
}  // namespace vyn
