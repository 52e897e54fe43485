// Every path as whole processes, beside its floor, a durable redis-server and the physical
// limit (see paths_bench.cc).
#pragma once

#include <string>
#include <vector>

namespace vyn::bench {

// `programs`: vyn, the floor program, the empty program, redis-cli, and redis-server's port.
int paths(int rounds, int burst_each, const std::vector<std::string>& programs);

}  // namespace vyn::bench
