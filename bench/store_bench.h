// The stores as they grow, as whole `vyn` processes beside a floor timed in the same run (see
// store_bench.cc).
#pragma once

#include <string>
#include <vector>

namespace vyn::bench {

// `VYN recv p --max 1` over spools of each of `pending` messages waiting, the sizes in
// rotating order every round (bench=recv-scale, one line per size and one with the ratios).
int recv_scale(int rounds, const std::string& vyn, const std::vector<int>& pending);

// `VYN history h --grep WORD` over an archive of `archived` messages, for a rare word and for
// a common one with `--limit 20`, each beside `GREP -c WORD` over a flat file of the same
// bodies, one a line (bench=history-grep, one line per word).
int history_grep(int rounds, const std::string& vyn, const std::string& grep, int archived);

}  // namespace vyn::bench
