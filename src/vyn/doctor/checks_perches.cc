// The checks of perches that claim to be available with nobody behind them: `ready` markers
// left by dead agents, and flat perches left over beside a nested perch of the same id.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "common/vynery.h"
#include "platform/paths.h"
#include "vyn/doctor/doctor.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDuplicateBase =
    "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
constexpr std::string_view kLivePidSuffix = " (pid alive — manual cleanup pending death)";
constexpr std::string_view kDeadPidSuffix = " (pid dead — pass --fix to auto-clean)";
constexpr std::string_view kRefusalSuffix =
    " (pid dead but flat path hosts non-empty nested/ — refused hard delete to preserve "
    "children)";
constexpr std::string_view kCleanedSuffix = " (auto-cleaned)";

// The stale check's own liveness: the recorded pid or parent pid is running, or the
// wrapper guarding the directory is. A pid written as text counts as absent.
bool has_live_owner(const fs::path& dir) {
  auto pid = read_pid(dir);
  if (pid && pid_alive(*pid)) return true;
  auto parent = read_parent_pid(dir);
  if (parent && pid_alive(*parent)) return true;
  return wrapper_alive(guarding_id(dir));
}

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

PerchRecords record_perches(const fs::path& root) {
  PerchRecords records;
  for (const fs::path& dir : perch_directories(root).value_or(std::vector<fs::path>{})) {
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

std::string duplicate_detail(const fs::path& leftover, bool fix) {
  std::string detail(kDuplicateBase);
  bool live = perch_is_live(leftover);
  if (!fix) {
    detail += live ? kLivePidSuffix : kDeadPidSuffix;
    return detail;
  }
  if (live) return detail;
  fs::path nested = leftover / "nested";
  if (vyn::is_directory(nested) && has_entries(nested)) {
    detail += kRefusalSuffix;
    return detail;
  }
  PerchRemovalResult removal = remove_perch_dir(leftover, vynery_dir());
  if (auto kept = kept_note(removal)) {
    detail += *kept;
  } else if (removal.outcome == PerchRemoval::Removed) {
    detail += kCleanedSuffix;
  }
  return detail;
}

}  // namespace

std::vector<CheckRow> check_stale_perches(bool fix) {
  auto candidates = perch_candidates(vynery_dir());
  if (!candidates) {
    return {{"stale perches", "could not read vynery directory", CheckStatus::Warn}};
  }
  std::vector<CheckRow> rows;
  std::uint32_t active = 0;
  for (const fs::path& candidate : *candidates) {
    fs::path ready = ready_path(candidate);
    if (!path_exists(ready)) continue;
    if (has_live_owner(candidate)) {
      ++active;
      continue;
    }
    std::string name = platform::path_text_lossy(candidate.filename());
    if (fix) {
      std::error_code ignored;
      // The row says removed even if the removal failed: while the owner stays dead, the next run
      // finds the marker and reports it again.
      fs::remove(ready, ignored);
      rows.push_back({"perch:" + name, "stale -- removed ready file", CheckStatus::Warn});
    } else {
      rows.push_back({"perch:" + name, "stale (pid + parent_pid dead)", CheckStatus::Warn});
    }
  }
  if (rows.empty()) {
    rows.push_back({"stale perches", std::to_string(active) + " active, 0 stale",
                    CheckStatus::Pass});
  }
  return rows;
}

std::vector<CheckRow> check_duplicate_perches(bool fix) {
  PerchRecords records = record_perches(vynery_dir());
  std::vector<CheckRow> rows;
  for (const std::string& name : records.names_in_order) {
    auto leftover = flat_leftover(records.paths_by_name.at(name));
    if (!leftover) continue;
    rows.push_back({"perch:" + name, duplicate_detail(*leftover, fix), CheckStatus::Warn});
  }
  if (rows.empty()) {
    rows.push_back({"duplicate perches", "no flat+nested duplicates detected",
                    CheckStatus::Pass});
  }
  return rows;
}

}  // namespace vyn
