// The checks of the home's shape: its expected subdirectories, perch directories nobody owns
// any more, nested vethras whose host is gone, and worker perches left behind. The layout
// check repairs by creating what is missing (its row says so); the orphan-directory check
// repairs by removing, and says so in a notice (DoctorRun::notices).
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_removal.h"
#include "common/perch_scan.h"
#include "common/perch_walk.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/paths.h"
#include "vyn/doctor/doctor.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// A directory modified less than the grace period ago. A modification time that cannot be
// read gives no grace; one in the future is younger than any age, so it does.
bool within_grace(const fs::path& dir) {
  std::error_code ec;
  fs::file_time_type modified = fs::last_write_time(dir, ec);
  if (ec) return false;
  fs::file_time_type now = fs::file_time_type::clock::now();
  if (modified > now) return true;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified);
  return static_cast<std::uint64_t>(age.count()) < ORPHAN_GRACE_SECS;
}

enum class CandidateVerdict { NotOrphan, Spared, Orphan };

CandidateVerdict judge_candidate(const Home& home, const fs::path& candidate,
                                 const std::string& name) {
  if (path_exists(info_json_path(candidate))) return CandidateVerdict::NotOrphan;
  if (candidate == nested_folder(candidate.parent_path())) return CandidateVerdict::NotOrphan;
  if (name.empty()) return CandidateVerdict::NotOrphan;
  // A directory that hosts nested perches is never an orphan, whatever else it lacks.
  if (!is_nested_dir(candidate) && vyn::is_directory(nested_folder(candidate)) &&
      has_entries(nested_folder(candidate))) {
    return CandidateVerdict::NotOrphan;
  }
  if (guarded_by_live_wrapper(home, candidate)) return CandidateVerdict::Spared;
  if (within_grace(candidate)) return CandidateVerdict::Spared;
  return CandidateVerdict::Orphan;
}

// The row of an orphan, repaired first in fix mode; a top-level orphan it tried to remove is
// added to `removed`.
DoctorCheck orphan_row(DoctorRun& run, const fs::path& candidate, const std::string& name,
                       std::vector<fs::path>& removed) {
  bool nested = is_nested_dir(candidate);
  if (!run.fix) {
    std::string kind = nested ? "nested perch" : "top-level dir";
    return {"perch:" + name, CheckStatus::Warn, "orphan " + kind + " (pass --fix to GC)", true};
  }
  if (nested) {
    // A nested orphan may still hold its parent's data; only its markers go.
    // Markers that cannot be removed are passed over, as stop passes them over; the data stays.
    clear_perch_markers(candidate);
    run.notices.push_back("SOFT-CLEANED:" + name + " (nested orphan — data preserved)");
    return {"perch:" + name, CheckStatus::Warn,
            "soft-cleaned (nested — preserved info.json/spool.db)"};
  }
  PerchRemovalResult removal = remove_perch_dir(candidate, run.home.vynery);
  removed.push_back(candidate);
  if (auto kept = kept_note(removal)) {
    return {"perch:" + name, CheckStatus::Warn, "orphan top-level dir" + *kept};
  }
  // Any other refusal or failure is reported like a removal, as every failed repair is.
  run.notices.push_back("CLEANED:" + name + " (orphan top-level — dir removed)");
  return {"perch:" + name, CheckStatus::Warn, "cleaned (top-level orphan removed)"};
}

// A perch, or a perch's `nested` folder, that is a link: its stores would be wherever the
// link points, so nothing follows it, and nothing here removes what it points at.
DoctorCheck linked_perch_row(const fs::path& link, const fs::path& root) {
  return {"perch:" + name_below_root(link, root), CheckStatus::Fail,
          "a link, not a directory in the home: not followed (remove the link)"};
}

}  // namespace

DoctorCheck check_layout(const Home& home, bool fix) {
  const fs::path& root = ensure_root(home);
  std::string missing;
  for (const char* subdir : layout_dirs()) {
    if (path_exists(root / subdir)) continue;
    if (!missing.empty()) missing += ", ";
    missing += subdir;
  }
  if (missing.empty()) {
    return {"dwy layout", CheckStatus::Pass,
            "all subdirectories present at " + platform::path_text_lossy(root)};
  }
  if (!fix) return {"dwy layout", CheckStatus::Fail, "missing: " + missing, true};
  // The repair makes what the agent side makes when it first claims a perch.
  try {
    ensure_layout(home);
  } catch (const LayoutError& error) {
    return {"dwy layout", CheckStatus::Fail,
            "missing: " + missing + " (could not create: " + error.what() + ": " +
                error.path_text() + ")"};
  }
  return {"dwy layout", CheckStatus::Warn, "created missing: " + missing};
}

std::vector<DoctorCheck> check_orphan_dirs(DoctorRun& run) {
  std::vector<DoctorCheck> rows;
  ensure_vynery(run.home);
  if (!run.perches.root_listed()) return rows;
  for (const fs::path& link : run.perches.linked()) {
    rows.push_back(linked_perch_row(link, run.home.vynery));
  }
  std::uint32_t orphans = 0;
  std::uint32_t spared = 0;
  std::vector<fs::path> removed;
  for (const fs::path& candidate : run.perches.dirs()) {
    std::string name = platform::path_text_lossy(candidate.filename());
    switch (judge_candidate(run.home, candidate, name)) {
      case CandidateVerdict::NotOrphan: break;
      case CandidateVerdict::Spared: ++spared; break;
      case CandidateVerdict::Orphan:
        ++orphans;
        rows.push_back(orphan_row(run, candidate, name, removed));
        break;
    }
  }
  run.perches.forget_removed(removed);
  if (orphans == 0) {
    std::string detail = "no orphan perch directories detected";
    if (spared > 0) {
      detail += " (" + std::to_string(spared) + " candidate(s) within grace or wrapper-protected)";
    }
    rows.push_back({"orphan dirs", CheckStatus::Pass, detail});
  }
  return rows;
}

std::vector<DoctorCheck> check_orphan_vethras(const DoctorRun& run) {
  ensure_vynery(run.home);
  std::vector<DoctorCheck> rows;
  run.perches.for_each_entry([&](const PerchEntry& entry) {
    if (!is_nested_vethra_dir(entry.dir)) return;
    fs::path host = entry.dir.parent_path().parent_path();
    if (host.empty() || path_exists(info_json_path(host))) return;
    std::string host_name = "?";
    if (!host.filename().empty()) {
      if (auto text = platform::path_text(host.filename())) host_name = *text;
    }
    rows.push_back({"perch:" + entry.id, CheckStatus::Warn,
                    "orphan vethra " + entry.id + " under missing parent " + host_name});
  });
  if (rows.empty()) {
    rows.push_back(
        {"orphan vethras", CheckStatus::Pass, "all vethra perches have a present parent Self"});
  }
  return rows;
}

DoctorCheck check_orphan_workers(const DoctorRun& run) {
  ensure_vynery(run.home);
  std::uint32_t count = 0;
  for (const fs::path& dir : run.perches.dirs()) {
    if (is_nested_dir(dir)) {
      if (is_nested_worker_dir(dir) && !perch_is_live(dir)) ++count;
      continue;
    }
    auto name = platform::path_text(dir.filename());
    if (name && is_worker_id(*name) && !flat_perch_is_live(run.home, *name)) ++count;
  }
  if (count > 0) {
    return {"orphan workers", CheckStatus::Warn,
            std::to_string(count) +
                " orphan worker perches detected (cleaned at next $LIVE start or signoff)"};
  }
  return {"orphan workers", CheckStatus::Pass, "no orphan worker perches detected"};
}

}  // namespace vyn
