/*
 * Drops agents that have been offline too long, counts them, and looks up the status of those that
 * remain, so that a dropped agent's status is not read.
 */
#include "vyn/roster.h"

#include <chrono>

#include "common/path_probe.h"
#include "common/perch_path.h"
#include "vyn/presence.h"
#include "vyn/status.h"

namespace vyn {

Roster roster_of(const Home& home, ListOutcome outcome, bool all) {
  Roster roster;
  const auto now = std::chrono::system_clock::now();
  std::erase_if(outcome.offline, [&](const PerchInfo& info) {
    if (all) return false;
    // An agent without a perch here (one on another machine) is not ours to judge.
    auto perch = resolve_perch(home, info.id);
    if (!perch || !vyn::is_directory(perch->dir)) return false;
    const bool gone = offline_longer_than(perch->dir, LISTED_OFFLINE_FOR, now);
    if (gone) ++roster.left_out;
    return gone;
  });
  for (const auto* agents : {&outcome.online, &outcome.offline}) {
    for (const auto& info : *agents) {
      auto perch = resolve_perch(home, info.id);
      // An id with no perch path is still shown, just without a status.
      if (!perch) continue;
      if (auto status = read_status(perch->dir)) roster.statuses.emplace(info.id, *status);
    }
  }
  // Moved last, because the loop above still reads both lists through pointers into outcome.
  roster.shown = std::move(outcome);
  return roster;
}

}  // namespace vyn
