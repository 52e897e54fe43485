// Broadcast and what a message's extra records cost, as whole `vyn` processes beside a floor
// and beside what a user would run instead, timed in the same run (see team_bench.cc).
#pragma once

#include <string>
#include <vector>

namespace vyn::bench {

// For each of `agents`: `VYN send --all` over a home of that many offline agents, beside that
// many `VYN send` processes and beside that many bare spool inserts in this process; and the
// library's broadcast on one thread and on BROADCAST_THREADS (bench=broadcast, a line each).
int broadcast(int rounds, const std::string& vyn, const std::vector<int>& agents);

// A spooled `send p BODY --from a` and a `recv p --max 1` with the binary `vyn` and with the
// binary `old` (another build), each in a home of its own (bench=message-cost, a line each).
int message_cost(int rounds, const std::string& vyn, const std::string& old);

}  // namespace vyn::bench
