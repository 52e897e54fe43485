// Every path as whole processes, beside its floor, a durable redis-server and the physical
// limit (see paths_bench.cc).
#pragma once

#include <string>
#include <vector>

namespace vyn::bench {

// `programs`: vyn, the floor program, the empty program, redis-cli, and redis-server's port.
int paths(int rounds, int burst_each, const std::vector<std::string>& programs);

// The burst alone (8 senders × `each` `vyn send` processes into one `vyn listen`, beside
// redis-cli LPUSH), in a home of its own: what scripts/bench runs again on fewer cores.
// `programs` as for paths.
int burst_paths(int each, const std::vector<std::string>& programs);

// The peak resident memory of a `vyn listen` (VYN, the tool) while each of `peer_counts`
// peers at once sends it a real frame of MAX_FRAME_PAYLOAD bytes: a fresh listener for each
// count, whose VmHWM is printed beside the listener's frame budget (bench=listener-memory).
int listener_memory(const std::vector<int>& peer_counts, const std::string& vyn);

}  // namespace vyn::bench
