// Reading all perches at once.
#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/git.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/paths.h"

namespace vyn {

namespace {

using json = nlohmann::json;

// The id comes from the directory's name, not from the record inside. A directory without a
// readable record gives nothing, so callers skip it instead of failing.
std::optional<PerchEntry> load_perch(const fs::path& dir) {
  auto id = platform::path_text(dir.filename());
  if (!id) return std::nullopt;
  auto info = load_info_json(dir);
  if (!info) return std::nullopt;
  return PerchEntry{std::move(*id), std::move(*info), dir};
}

// Looks only at the parent's name: x/nested/beta is nested, while x/beta and x/nested itself are
// not.
bool is_nested_perch_dir(const fs::path& dir) { return dir.parent_path().filename() == "nested"; }

// Only the final element counts, either a plain string or an object with a "name" text: ["a",
// {"name":"b"}] gives "b". If that element is unusable or its name is empty, the result is
// nothing, with no step back to an earlier one.
std::optional<std::string> last_project(const json& record) {
  auto history = record.find("project_history");
  if (history == record.end() || !history->is_array() || history->empty()) return std::nullopt;
  const auto& last = history->back();
  std::optional<std::string> name;
  if (last.is_string()) {
    name = last.get<std::string>();
  } else if (last.is_object()) {
    auto member = last.find("name");
    if (member != last.end() && member->is_string()) name = member->get<std::string>();
  }
  if (name && name->empty()) return std::nullopt;
  return name;
}

// The summary from the flat perch record, read as plain JSON.
std::optional<TrackedAgentSummary> summary_from_perch(std::string_view id) {
  auto path = flat_info_json_path(id);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto record = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return std::nullopt;

  TrackedAgentSummary summary;
  // The machine comes from machine_name(), not from the record. Valid JSON that is not an object,
  // such as [], therefore still gives a summary with just this field filled, while broken JSON
  // gives none.
  summary.last_machine = machine_name();
  if (!record.is_object()) return summary;
  auto started = record.find("started");
  if (started != record.end() && started->is_string()) summary.last_started = started->get<std::string>();
  summary.last_project = last_project(record);
  return summary;
}

}  // namespace

void for_each_perch(const std::function<void(const PerchEntry&)>& visit) {
  // An unlistable mailbox root scans as empty: the scan reports only what it can read.
  auto dirs = perch_directories(vynery_dir()).value_or(std::vector<fs::path>{});
  // The ids of the readable nested perches come first, so that their flat copies can be
  // passed over as the walk meets them.
  std::set<std::string> nested_ids;
  for (const fs::path& dir : dirs) {
    if (!is_nested_perch_dir(dir)) continue;
    // Only nested perches that load are noted, so an unreadable nested record does not hide a flat
    // perch with the same id.
    if (auto entry = load_perch(dir)) nested_ids.insert(std::move(entry->id));
  }
  for (const fs::path& dir : dirs) {
    // Records are read again here, so one that has become unreadable since the first pass is
    // skipped.
    auto entry = load_perch(dir);
    if (!entry) continue;
    if (!is_nested_perch_dir(dir) && nested_ids.contains(entry->id)) continue;
    visit(*entry);
  }
}

std::vector<PerchEntry> scan_perches() {
  std::vector<PerchEntry> entries;
  // The visited entry lives only for the duration of the call, so it is copied.
  for_each_perch([&](const PerchEntry& entry) { entries.push_back(entry); });
  return entries;
}

// The strict tracked record wins. If it is unreadable or refused, the looser flat perch record
// answers; if no tracked path can be formed, there is no fallback.
std::optional<TrackedAgentSummary> tracked_agent_summary(std::string_view id) {
  auto tracked_path = tracked_agent_info_path(id);
  if (!tracked_path) return std::nullopt;
  if (auto text = read_file(*tracked_path)) {
    if (auto info = read_tracked_agent_info(*text)) {
      return TrackedAgentSummary{info->last_started, info->last_machine_name,
                                 info->last_project_name};
    }
  }
  return summary_from_perch(id);
}

}  // namespace vyn
