// The roster the front ends show (`vyn list`, the MCP `list` tool, the hooks' context): list's
// outcome (list.h, whose records stay as they are) without the agents that have been offline
// for longer than LISTED_OFFLINE_FOR (presence.h) unless all are asked for, with how many were
// left out, and each shown agent's status (status.h). An agent without a perch here (one on
// another machine, as the bridge reports it) is always shown. Reads the perches' files; creates
// nothing. Caller's thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "common/home.h"
#include "common/outcomes.h"

namespace vyn {

struct Roster {
  ListOutcome shown;
  std::size_t left_out = 0;                                  // offline agents not shown
  std::map<std::string, std::string, std::less<>> statuses;  // by id, for those that have one
};

// `outcome` as the front ends show it; with `all`, every agent stays.
Roster roster_of(const Home& home, ListOutcome outcome, bool all);

}  // namespace vyn
