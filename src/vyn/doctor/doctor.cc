#include "vyn/doctor/doctor.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/perch_removal.h"
#include "common/perch_scan.h"
#include "common/perch_walk.h"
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

// What the checks of one run share: the home and the run over its perches, made at the first
// check that walks them, so that the checks before it see the home as it was.
struct Checking {
  const Home& home;
  bool fix;
  std::optional<DoctorRun> run;

  DoctorRun& walked() {
    if (!run) run.emplace(home, fix);
    return *run;
  }
};

std::vector<DoctorCheck> one(DoctorCheck row) { return {std::move(row)}; }

struct Check {
  const char* name;
  std::vector<DoctorCheck> (*rows)(Checking& checking);
};

// The checks in the order they run and show; each one's repairs are finished before the next
// one looks at the home.
constexpr Check CHECKS[] = {
    {"dwy layout", [](Checking& c) { return one(check_layout(c.home, c.fix)); }},
    {"env vars", [](Checking&) { return one(check_env_vars()); }},
    {"stale perches", [](Checking& c) { return check_stale_perches(c.walked()); }},
    {"orphan dirs", [](Checking& c) { return check_orphan_dirs(c.walked()); }},
    {"registry", [](Checking& c) { return one(check_registry(c.walked())); }},
    {"pid files", [](Checking& c) { return check_pid_files(c.walked()); }},
    {"spool capacity", [](Checking& c) { return check_spool_capacity(c.walked()); }},
    {"tracked", [](Checking& c) { return check_tracked(c.walked()); }},
    {"sync", [](Checking& c) { return check_sync(c.walked()); }},
    {"self", [](Checking& c) { return check_self(c.walked()); }},
    {"duplicate perches", [](Checking& c) { return check_duplicate_perches(c.walked()); }},
    {"orphan vethras", [](Checking& c) { return check_orphan_vethras(c.walked()); }},
    {"orphan workers", [](Checking& c) { return one(check_orphan_workers(c.walked())); }},
};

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
    // Nothing returned does not prove the directory is gone, since other refusals and failures end
    // here too; duplicate_detail tests for Removed itself before it reports a cleaning.
    default: return std::nullopt;
  }
}

DoctorOutcome doctor_result(const Home& home, bool fix, const Progress& progress) {
  Checking checking{home, fix, std::nullopt};
  DoctorOutcome outcome{{}, 0, 0, 0};
  std::size_t started = 0;
  for (const Check& check : CHECKS) {
    if (progress) progress(started++, std::size(CHECKS));
    for (DoctorCheck& row : check.rows(checking)) {
      switch (row.status) {
        case CheckStatus::Pass: count_one(outcome.pass_count); break;
        case CheckStatus::Warn: count_one(outcome.warn_count); break;
        case CheckStatus::Fail: count_one(outcome.fail_count); break;
      }
      outcome.checks.push_back(std::move(row));
    }
  }
  if (checking.run) outcome.notices = std::move(checking.run->notices);
  return outcome;
}

}  // namespace vyn
