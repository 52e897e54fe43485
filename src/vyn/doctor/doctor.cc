#include "vyn/doctor/doctor.h"
#include "common/perch_removal.h"
#include "common/perch_scan.h"
#include "common/perch_walk.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/vynery.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// The rows of one run are a few per perch; a count that would wrap means memory is
// corrupt, so the run stops here rather than report a wrong total.
void count_one(std::uint32_t& count) {
  if (count == std::numeric_limits<std::uint32_t>::max()) std::abort();
  ++count;
}

void append_row(std::vector<CheckRow>& rows, CheckRow row) { rows.push_back(std::move(row)); }

void append_rows(std::vector<CheckRow>& rows, std::vector<CheckRow> more) {
  for (CheckRow& row : more) rows.push_back(std::move(row));
}

}  // namespace

std::optional<std::vector<fs::path>> perch_candidates(const fs::path& root) {
  return perch_directories(root);
}

DoctorRun::DoctorRun(Home checked_home, bool repair) : home(std::move(checked_home)), fix(repair) {
  ensure_vynery(home);
  perches = PerchSnapshot::take(home);
}

std::optional<std::string> kept_note(const PerchRemovalResult& removal) {
  switch (removal.outcome) {
    case PerchRemoval::HoldsMessages:
      return " -- kept: holds " + std::to_string(removal.pending) + " pending messages";
    case PerchRemoval::SpoolUnreadable: return " -- kept: spool.db could not be read";
    default: return std::nullopt;
  }
}

DoctorOutcome doctor_result(const Home& home, bool fix, const Progress& progress) {
  constexpr std::size_t CHECKS = 13;
  std::size_t started = 0;
  auto next = [&] {
    if (progress) progress(started++, CHECKS);
  };
  // Each check's repairs are finished before the next one looks at the home.
  std::vector<CheckRow> rows;
  next();
  append_row(rows, check_layout(home, fix));
  next();
  append_row(rows, check_env_vars());
  DoctorRun run(home, fix);
  next();
  append_rows(rows, check_stale_perches(run));
  next();
  append_rows(rows, check_orphan_dirs(run));
  next();
  append_row(rows, check_registry(run));
  next();
  append_rows(rows, check_pid_files(run));
  next();
  append_rows(rows, check_spool_capacity(run));
  next();
  append_rows(rows, check_tracked(run));
  next();
  append_rows(rows, check_sync(run));
  next();
  append_rows(rows, check_self(run));
  next();
  append_rows(rows, check_duplicate_perches(run));
  next();
  append_rows(rows, check_orphan_vethras(run));
  next();
  append_row(rows, check_orphan_workers(run));

  DoctorOutcome outcome{{}, 0, 0, 0};
  outcome.checks.reserve(rows.size());
  for (CheckRow& row : rows) {
    switch (row.status) {
      case CheckStatus::Pass: count_one(outcome.pass_count); break;
      case CheckStatus::Warn: count_one(outcome.warn_count); break;
      case CheckStatus::Fail: count_one(outcome.fail_count); break;
    }
    outcome.checks.push_back(
        DoctorCheck{std::move(row.name), row.status, std::move(row.detail), row.fixable});
  }
  outcome.notices = std::move(run.notices);
  return outcome;
}

}  // namespace vyn
