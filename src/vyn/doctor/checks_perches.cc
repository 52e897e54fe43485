// The checks of perches that claim to be available with nobody behind them: `ready` markers
// left by dead agents, and flat perches left over beside a nested perch of the same id.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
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

constexpr std::string_view DUPLICATE_BASE =
    "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
constexpr std::string_view LIVE_PID_SUFFIX = " (pid alive — manual cleanup pending death)";
constexpr std::string_view DEAD_PID_SUFFIX = " (pid dead — pass --fix to auto-clean)";
constexpr std::string_view REFUSAL_SUFFIX =
    " (pid dead but flat path hosts non-empty nested/ — refused hard delete to preserve "
    "children)";
constexpr std::string_view CLEANED_SUFFIX = " (auto-cleaned)";

// Perch directories that hold an info.json, by name, each name's paths in listing order.
struct PerchRecords {
  std::vector<std::string> names_in_order;
  std::unordered_map<std::string, std::vector<fs::path>> paths_by_name;

  void add_if_perch(const fs::path& dir) {
    auto name = platform::path_text(dir.filename());
    if (!name || !path_exists(info_json_path(dir))) return;
    auto [slot, inserted] = paths_by_name.try_emplace(*name);
    if (inserted) names_in_order.push_back(*name);
    slot->second.push_back(dir);
  }
};

PerchRecords record_perches(const PerchSnapshot& perches) {
  PerchRecords records;
  for (const fs::path& dir : perches.dirs()) {
    records.add_if_perch(dir);
  }
  return records;
}

// The first flat path of a name that also has a nested path; nothing otherwise.
std::optional<fs::path> flat_leftover(const std::vector<fs::path>& paths) {
  std::optional<fs::path> flat;
  bool any_nested = false;
  for (const fs::path& path : paths) {
    if (is_nested_dir(path)) {
      any_nested = true;
    } else if (!flat) {
      flat = path;
    }
  }
  if (!any_nested) return std::nullopt;
  return flat;
}

// The detail of a duplicate's row, its flat leftover removed first when fix mode allows; a
// leftover it tried to remove is added to `removed`.
std::string duplicate_detail(const DoctorRun& run, const fs::path& leftover,
                             std::vector<fs::path>& removed) {
  std::string detail(DUPLICATE_BASE);
  bool live = perch_is_live(leftover);
  if (!run.fix) {
    detail += live ? LIVE_PID_SUFFIX : DEAD_PID_SUFFIX;
    return detail;
  }
  if (live) return detail;
  fs::path nested = nested_folder(leftover);
  if (vyn::is_directory(nested) && has_entries(nested)) {
    detail += REFUSAL_SUFFIX;
    return detail;
  }
  PerchRemovalResult removal = remove_perch_dir(leftover, run.home.vynery);
  removed.push_back(leftover);
  if (auto kept = kept_note(removal)) {
    detail += *kept;
  } else if (removal.outcome == PerchRemoval::Removed) {
    detail += CLEANED_SUFFIX;
  }
  return detail;
}

}  // namespace

std::vector<DoctorCheck> check_stale_perches(const DoctorRun& run) {
  ensure_vynery(run.home);
  if (!run.perches.root_listed()) {
    return {{"stale perches", CheckStatus::Warn, "could not read vynery directory"}};
  }
  std::vector<DoctorCheck> rows;
  std::uint32_t active = 0;
  for (const fs::path& candidate : run.perches.dirs()) {
    fs::path ready = ready_path(candidate);
    if (!path_exists(ready)) continue;
    if (has_live_owner(run.home, candidate)) {
      ++active;
      continue;
    }
    std::string name = platform::path_text_lossy(candidate.filename());
    if (run.fix) {
      // A marker that cannot be removed is reported like a removed one; the next run sees it.
      std::error_code ignored;
      // The row says removed even if the removal failed: while the owner stays dead, the next run
      // finds the marker and reports it again.
      fs::remove(ready, ignored);
      rows.push_back({"perch:" + name, CheckStatus::Warn, "stale -- removed ready file"});
    } else {
      rows.push_back({"perch:" + name, CheckStatus::Warn, "stale (pid + parent_pid dead)", true});
    }
  }
  if (rows.empty()) {
    rows.push_back(
        {"stale perches", CheckStatus::Pass, std::to_string(active) + " active, 0 stale"});
  }
  return rows;
}

std::vector<DoctorCheck> check_duplicate_perches(DoctorRun& run) {
  ensure_vynery(run.home);
  PerchRecords records = record_perches(run.perches);
  std::vector<DoctorCheck> rows;
  std::vector<fs::path> removed;
  for (const std::string& name : records.names_in_order) {
    auto leftover = flat_leftover(records.paths_by_name.at(name));
    if (!leftover) continue;
    // Fix mode removes the leftover of a dead perch; a live one is only reported.
    const bool repairable = !run.fix && !perch_is_live(*leftover);
    rows.push_back({"perch:" + name, CheckStatus::Warn, duplicate_detail(run, *leftover, removed),
                    repairable});
  }
  run.perches.forget_removed(removed);
  if (rows.empty()) {
    rows.push_back({"duplicate perches", CheckStatus::Pass, "no flat+nested duplicates detected"});
  }
  return rows;
}

}  // namespace vyn
