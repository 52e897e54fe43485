// The doctor's checks of the tracked directory: cross-machine sync and the seed repository
// with its worktrees.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/git.h"
#include "common/perch_record.h"
#include "common/perch_scan.h"
#include "common/sync_settings.h"
#include "common/tracked.h"
#include "common/vynery.h"
#include "platform/paths.h"
#include "vyn/doctor/doctor.h"

namespace vyn {
namespace {

// ---- sync ----

std::string or_dash(const std::optional<std::string>& value) { return value.value_or("-"); }

DoctorCheck sync_state_row(const SyncSettings& settings) {
  switch (settings.state) {
    case SyncState::Unset:
      return {"sync", CheckStatus::Warn,
              "not configured — run /vethra-sync-setup to enable cross-machine sync"};
    case SyncState::Enabled:
      return {"sync", CheckStatus::Pass, "enabled; remote=" + or_dash(settings.remote_url)};
    case SyncState::Declined:
      return {"sync", CheckStatus::Pass,
              "declined — user opted out (re-run /vethra-sync-setup to override)"};
    case SyncState::RemindLater:
      return {"sync", CheckStatus::Pass,
              "remind-later; next prompt after " + settings.remind_after_ts.value_or("(unset)")};
    case SyncState::Failing: break;
  }
  const auto& reason = settings.last_failure_reason;
  if (reason == "remote-404") {
    return {
        "sync", CheckStatus::Fail,
        "FAILING (remote-404 — repo gone or never created); run /vethra-sync-setup to re-create "
        "remote"};
  }
  if (reason == "user-disabled") {
    return {"sync", CheckStatus::Fail,
            "disabled by user (re-run /vethra-sync-setup without --disable to re-enable)"};
  }
  return {
      "sync", CheckStatus::Fail,
      "FAILING (" + reason.value_or("(unknown)") + "); re-run /vethra-sync-setup if persistent"};
}

// These are the two reasons sync_state_row words specially, so a change to either text has to be
// made in both places. An absent reason is not fatal. check_sync uses the answer to raise its
// repository rows from Warn to Fail.
bool reason_is_fatal(const std::optional<std::string>& reason) {
  return reason == "remote-404" || reason == "user-disabled";
}

// "sync:agent:a-alice" for <tracked>/agents/alice; "?" for a name that is not Unicode.
std::string branch_row_name(const std::filesystem::path& repo) {
  const bool agent = platform::path_text_lossy(repo).find("agents") != std::string::npos;
  std::string branch = "?";
  // A path that ends in a separator has no filename, so its branch stays "?" as well.
  if (repo.has_filename()) {
    if (auto name = platform::path_text(repo.filename())) branch = (agent ? "a-" : "p-") + *name;
  }
  return std::string("sync:") + (agent ? "agent" : "project") + ":" + branch;
}

// ---- tracked ----

std::string state_text(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Dirty: return "dirty (" + std::to_string(state.count) + " modified)";
    case WorktreeState::Kind::Local: return std::to_string(state.count) + " local";
    case WorktreeState::Kind::Clean: break;
  }
  return "clean";
}

DoctorCheck tracked_row(std::string detail, CheckStatus status) {
  return DoctorCheck{"tracked", status, std::move(detail)};
}

void add_worktree_rows(const Home& home, const WorktreeReport& worktree,
                       const std::filesystem::path& seed, std::vector<DoctorCheck>& rows) {
  if (worktree.kind == WorktreeKind::Bare) {
    rows.push_back(
        tracked_row("seed initialized at " + platform::path_text_lossy(seed), CheckStatus::Pass));
    return;
  }
  const bool agent = worktree.kind == WorktreeKind::Agent;
  const CheckStatus status =
      worktree.state.kind == WorktreeState::Kind::Dirty ? CheckStatus::Warn : CheckStatus::Pass;
  rows.push_back(DoctorCheck{
      std::string("tracked:") + (agent ? "agent" : "project") + ":" + worktree.id, status,
      worktree.id + " → " + worktree.branch + " → " + state_text(worktree.state)});
  if (!agent) return;
  // The tracked directory was ensured with the seed path, and the mailbox root when the run
  // began; the summary and the path create nothing.
  auto summary = tracked_agent_summary(home, worktree.id);
  auto record = tracked_agent_info_path(home, worktree.id);
  if (!summary || !record) return;
  rows.push_back(tracked_row("  last_started=" + summary->last_started +
                                 ", last_machine=" + summary->last_machine +
                                 ", last_project=" + or_dash(summary->last_project),
                             CheckStatus::Pass));
  rows.push_back(tracked_row("  path=" + platform::path_text_lossy(*record), CheckStatus::Pass));
}

DoctorCheck prune_orphans(const std::filesystem::path& seed, std::size_t orphan_count) {
  auto pruned = run_git(
      {"-C", platform::path_text_lossy(seed), "worktree", "prune", "--expire=now"}, GIT_TIME_LIMIT);
  if (!pruned) return tracked_row("prune failed: " + pruned.error().message, CheckStatus::Warn);
  return tracked_row("pruned " + std::to_string(orphan_count) + " orphan worktree(s)",
                     CheckStatus::Pass);
}

}  // namespace

std::vector<DoctorCheck> check_sync(const DoctorRun& run) {
  const SyncSettings settings = load_sync_settings(run.home);
  std::vector<DoctorCheck> rows{sync_state_row(settings)};
  if (settings.recovered_aborts != 0) {
    rows.push_back(
        DoctorCheck{"sync:recovered-aborts", CheckStatus::Warn,
                    std::to_string(settings.recovered_aborts) +
                        " stale rebase state(s) auto-recovered since last enable — persistent "
                        "breakage may indicate disk/permissions issue"});
  }
  if (settings.state != SyncState::Enabled) return rows;

  // Plain byte-wise text comparison: both sides are RFC 3339 UTC texts of the same shape.
  const bool backing_off =
      settings.next_retry_after_ts && utc_now_rfc3339() < *settings.next_retry_after_ts;
  if (settings.consecutive_failures == 0 && !backing_off) {
    rows.push_back(DoctorCheck{"sync:branches", CheckStatus::Pass, "all branches clean"});
    return rows;
  }
  const std::string detail = "last-ok=" + or_dash(settings.acked_ts) +
                             " last-err=" + or_dash(settings.last_failure_reason) +
                             " retry-after=" + or_dash(settings.next_retry_after_ts);
  const CheckStatus status = backing_off || reason_is_fatal(settings.last_failure_reason)
                                 ? CheckStatus::Fail
                                 : CheckStatus::Warn;
  for (const auto& repo : nested_repos(run.home))
    rows.push_back(DoctorCheck{branch_row_name(repo), status, detail});
  return rows;
}

std::vector<DoctorCheck> check_tracked(const DoctorRun& run) {
  const SeedReport report = inspect_seed(run.home);
  if (report.git_missing) {
    return {
        tracked_row("git missing -- tracked-dir not versioned (commune/signoff still functional)",
                    CheckStatus::Fail)};
  }
  if (!report.initialized) {
    return {tracked_row("not yet initialized (will auto-init on first commune/signoff)",
                        CheckStatus::Pass)};
  }
  const std::filesystem::path seed = seed_dir(run.home);
  std::vector<DoctorCheck> rows;
  for (const auto& worktree : report.worktrees) add_worktree_rows(run.home, worktree, seed, rows);
  for (const auto& name : report.orphans) {
    DoctorCheck row = tracked_row(
        "orphan worktree at seed/worktrees/" + name + " (run --fix to prune)", CheckStatus::Warn);
    row.fixable = !run.fix;
    rows.push_back(std::move(row));
  }
  if (run.fix && !report.orphans.empty()) {
    rows.push_back(prune_orphans(seed, report.orphans.size()));
  }
  return rows;
}

}  // namespace vyn
