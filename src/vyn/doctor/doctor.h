// The doctor: health checks over the suite home (the table in doctor.cc), each row pass, warn or
// fail; with `fix` it also repairs what seven of them find. Never fails as a value; only the
// layout's fatal failure escapes. Writes to standard error only the orphan check's repair notices.
// Caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/layout_error.h"
#include "common/outcomes.h"
#include "common/perch_removal.h"
#include "common/perch_scan.h"
#include "common/vynery.h"
#include "vyn/progress.h"

namespace vyn {

// Runs the checks over `home`, in their table's order; `progress` is told of each check as it
// starts.
DoctorOutcome doctor_result(const Home& home, bool fix, const Progress& progress = {});

// What every check of one run is given: the home, whether to repair, and the perch
// directories as the run found them. Making a run ensures the mailbox root (the first check
// that walks the perches needs it) and walks it once; the checks that remove a perch
// directory tell the snapshot, so later checks see what they left.
struct DoctorRun {
  DoctorRun(Home home, bool fix);

  Home home;
  bool fix;
  PerchSnapshot perches;
  // What the repairs removed or cleaned, one line of text each, in the order they ran; the
  // caller shows them (doctor_result passes them on in its outcome).
  std::vector<std::string> notices;
};

// Shared walks of the checks.
std::optional<std::vector<std::filesystem::path>> perch_candidates(
    const std::filesystem::path& root);
// What a repair's row adds when it kept a perch directory for its spool (" -- kept: holds N
// pending messages", " -- kept: spool.db could not be read"); nothing for any other outcome.
std::optional<std::string> kept_note(const PerchRemovalResult& removal);

// The checks, in the order doctor_result runs them. The layout check takes only the
// home, since it must see the home before the run creates anything in it; with `fix` it
// creates the missing layout directories and its row says which ("created missing: ...").
DoctorCheck check_layout(const Home& home, bool fix = false);
DoctorCheck check_env_vars();
std::vector<DoctorCheck> check_stale_perches(const DoctorRun& run);
std::vector<DoctorCheck> check_orphan_dirs(DoctorRun& run);
DoctorCheck check_registry(const DoctorRun& run);
std::vector<DoctorCheck> check_pid_files(const DoctorRun& run);
std::vector<DoctorCheck> check_spool_capacity(const DoctorRun& run);
std::vector<DoctorCheck> check_tracked(const DoctorRun& run);
std::vector<DoctorCheck> check_sync(const DoctorRun& run);
std::vector<DoctorCheck> check_self(const DoctorRun& run);
std::vector<DoctorCheck> check_duplicate_perches(DoctorRun& run);
std::vector<DoctorCheck> check_orphan_vethras(const DoctorRun& run);
DoctorCheck check_orphan_workers(const DoctorRun& run);

}  // namespace vyn
