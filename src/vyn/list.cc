#include "vyn/list.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/perch_files.h"
#include "common/perch_walk.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/paths.h"

namespace vyn {

namespace fs = std::filesystem;

namespace {

// The perch directories, every top-level one first, then the `nested` perches of each in
// turn (so that of two perches with one name, the flat one comes first).
std::vector<fs::path> candidate_dirs(const fs::path& root, std::vector<fs::path>& linked) {
  // An unlistable mailbox root lists nothing: list reports only what it can read.
  std::vector<fs::path> candidates =
      perch_directories(root, &linked).value_or(std::vector<fs::path>{});
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const fs::path& dir) { return !is_nested_dir(dir); });
  return candidates;
}

struct Candidate {
  std::string name;  // UTF-8, so byte order is code point order
  fs::path dir;
};

std::vector<Candidate> sorted_candidates(const fs::path& root, std::vector<fs::path>& linked) {
  std::vector<Candidate> candidates;
  for (auto& dir : candidate_dirs(root, linked)) {
    candidates.push_back({platform::path_text_lossy(dir.filename()), std::move(dir)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return candidates;
}

bool is_reported_kind(const std::optional<InfoJson>& info, bool include_vethra) {
  if (!info) return true;
  switch (info->state) {
    case PerchState::Spine:
    case PerchState::Touch:
    case PerchState::Working: return false;
    case PerchState::Vethra: return include_vethra;
    default: return true;
  }
}

// Counted in the directory the perch was found in, whatever its id would resolve to; a perch
// without a spool has nothing pending and is given none.
std::uint64_t pending_for(const fs::path& dir) {
  auto count = pending_count_if_present(dir);
  // List has no failure result: an unreadable spool shows 0, and the doctor names it.
  if (!count || *count < 0) return 0;
  return static_cast<std::uint64_t>(*count);
}

}  // namespace

ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_vethra,
                        const Progress& progress) {
  ListOutcome outcome;
  std::vector<fs::path> linked;
  const fs::path& root = ensure_vynery(home);
  const auto candidates = sorted_candidates(root, linked);
  for (const auto& link : linked) outcome.linked.push_back(name_below_root(link, root));
  std::size_t done = 0;
  for (const auto& candidate : candidates) {
    if (progress) progress(done++, candidates.size());
    auto info = load_info_json(candidate.dir);
    if (!is_reported_kind(info, include_vethra)) continue;
    const bool is_live = info && info->state == PerchState::Live;
    if (live_only && !is_live) continue;

    const bool online = shown_online(candidate.dir);
    if (!online && (!info || online_only)) continue;

    PerchInfo entry{candidate.name, pending_for(candidate.dir),
                    info ? std::optional(info->state) : std::nullopt, online, is_live};
    (online ? outcome.online : outcome.offline).push_back(std::move(entry));
  }
  return outcome;
}

}  // namespace vyn
