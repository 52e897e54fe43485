// Whole processes for the benchmarks that time them.
#pragma once

#include <string>
#include <vector>

namespace vyn::bench {

// Starts `args` (the program, found on PATH unless it names a path, then its arguments) with
// standard output on /dev/null and the benchmark's environment, and waits for it; a start that
// fails or an exit status other than 0 throws, which stops the benchmark.
void run_quietly(const std::vector<std::string>& args);

}  // namespace vyn::bench
