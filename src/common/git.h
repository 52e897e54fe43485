// Running git with a time limit.
//
// run_git starts `git` from the search path with an argument vector (no shell), collects
// its output, and kills it (with whatever it started) when it outlives the limit. Results are
// git's trimmed standard output or a GitError with a fixed message. Any thread; calls share
// nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vyn {

// A failure of run_git: the library's Error, with one of four codes and its fixed message.
using GitError = Error;

// SpawnFailed: "git: spawn failed (binary missing?)".
GitError git_spawn_failed();
// Timeout: "git: timed out".
GitError git_timed_out();
// NonzeroExit: "git: nonzero exit: " and git's standard error, trimmed.
GitError git_nonzero_exit(std::string_view standard_error);
// Io: "git: io error: " and the cause's message.
GitError git_io_error(std::string_view cause);

inline constexpr std::chrono::milliseconds GIT_TIME_LIMIT{500};

Result<std::string> run_git(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// COMPUTERNAME, else what `hostname` prints (trimmed; given platform::HOSTNAME_TIME_LIMIT to
// print it), else "unknown". Never fails.
std::string machine_name();

}  // namespace vyn
