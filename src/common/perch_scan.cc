// Reading all perches at once: the lean walk, the doctor's snapshot, and the tracked-agent
// summary.
#include "common/perch_scan.h"

#include <set>

#include <nlohmann/json.hpp>

#include "common/git.h"
#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/perch_walk.h"
#include "common/record_file.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/paths.h"

namespace vyn {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

std::optional<PerchEntry> load_perch(const fs::path& dir) {
  auto id = platform::path_text(dir.filename());
  if (!id) return std::nullopt;
  auto info = load_info_json(dir);
  if (!info) return std::nullopt;
  return PerchEntry{std::move(*id), std::move(*info), dir};
}

// Visits the entries of one walk, `dirs`, in walk order, passing over a flat entry whose id a
// readable nested perch also has. `record(i)` gives the entry of dirs[i] (an optional or a
// pointer); it is asked about nested directories twice, about flat ones once.
template <typename Record>
void visit_deduplicated(const std::vector<fs::path>& dirs, Record record,
                        const std::function<void(const PerchEntry&)>& visit) {
  std::set<std::string> nested_ids;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (!is_nested_dir(dirs[i])) continue;
    if (auto entry = record(i)) nested_ids.insert(entry->id);
  }
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    auto entry = record(i);
    if (!entry) continue;
    if (!is_nested_dir(dirs[i]) && nested_ids.contains(entry->id)) continue;
    visit(*entry);
  }
}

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

// The summary from the tracked record, when it reads as one.
std::optional<TrackedAgentSummary> summary_from_tracked(const Home& home, std::string_view id) {
  auto path = tracked_agent_info_path(home, id);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  auto info = read_tracked_agent_info(*text);
  if (!info) return std::nullopt;
  return TrackedAgentSummary{info->last_started, info->last_machine_name, info->last_project_name};
}

// The summary from the flat perch record, read as plain JSON.
std::optional<TrackedAgentSummary> summary_from_perch(const Home& home, std::string_view id) {
  auto dir = flat_perch_dir(home, id);
  if (!dir) return std::nullopt;
  auto text = read_file(info_json_path(*dir));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto record = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return std::nullopt;

  TrackedAgentSummary summary;
  summary.last_machine = machine_name();
  if (!record.is_object()) return summary;
  auto started = record.find("started");
  if (started != record.end() && started->is_string())
    summary.last_started = started->get<std::string>();
  summary.last_project = last_project(record);
  return summary;
}

}  // namespace

void for_each_perch(const Home& home, const std::function<void(const PerchEntry&)>& visit) {
  // An unlistable mailbox root scans as empty: the scan reports only what it can read.
  auto dirs = perch_directories(home.vynery).value_or(std::vector<fs::path>{});
  visit_deduplicated(
      dirs, [&](std::size_t i) { return load_perch(dirs[i]); }, visit);
}

std::vector<PerchEntry> scan_perches(const Home& home) {
  std::vector<PerchEntry> entries;
  for_each_perch(home, [&](const PerchEntry& entry) { entries.push_back(entry); });
  return entries;
}

std::optional<TrackedAgentSummary> tracked_agent_summary(const Home& home, std::string_view id) {
  if (auto summary = summary_from_tracked(home, id)) return summary;
  return summary_from_perch(home, id);
}

PerchSnapshot PerchSnapshot::take(const Home& home) {
  PerchSnapshot snapshot;
  auto dirs = perch_directories(home.vynery, &snapshot.linked_);
  if (!dirs) return snapshot;
  snapshot.root_listed_ = true;
  snapshot.dirs_ = std::move(*dirs);
  snapshot.records_.reserve(snapshot.dirs_.size());
  for (const fs::path& dir : snapshot.dirs_) snapshot.records_.push_back(load_perch(dir));
  return snapshot;
}

void PerchSnapshot::for_each_entry(const std::function<void(const PerchEntry&)>& visit) const {
  auto record = [&](std::size_t i) { return records_[i] ? &*records_[i] : nullptr; };
  visit_deduplicated(dirs_, record, visit);
}

void PerchSnapshot::forget_removed(const std::vector<fs::path>& removed) {
  if (removed.empty()) return;
  const std::set<fs::path> removed_dirs(removed.begin(), removed.end());
  auto gone = [&](const fs::path& dir) {
    bool affected = removed_dirs.contains(dir) ||
                    (is_nested_dir(dir) && removed_dirs.contains(dir.parent_path().parent_path()));
    return affected && !vyn::is_directory(dir);
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < dirs_.size(); ++i) {
    if (gone(dirs_[i])) continue;
    if (kept != i) {
      dirs_[kept] = std::move(dirs_[i]);
      records_[kept] = std::move(records_[i]);
    }
    ++kept;
  }
  dirs_.resize(kept);
  records_.resize(kept);
}

}  // namespace vyn
