// Whole processes for the benchmarks that time them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyn::bench {

// Where a started process's standard streams go: a descriptor of the caller's, or (-1) the
// null device.
struct Streams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `args` (the program, found on PATH unless it names a path, then its arguments) with
// `streams` and the benchmark's environment, in which each "NAME=value" of `env` takes the
// place of the variable of that name; returns its pid. A start that fails throws, which stops
// the benchmark.
pid_t start_process(const std::vector<std::string>& args, Streams streams = {},
                    const std::vector<std::string>& env = {});
// Waits for the process: its exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid);

// Starts `args` with standard output on /dev/null and waits for it; a start that fails or an
// exit status other than 0 throws, which stops the benchmark.
void run_quietly(const std::vector<std::string>& args);

}  // namespace vyn::bench
