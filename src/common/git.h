// Running git with a time limit.
//
// run_git starts `git` from the search path with an argument vector (no shell), collects
// its output, and kills it (with whatever it started) when it outlives the limit. Results are
// git's trimmed standard output or a GitError with a fixed message. Any thread; calls share
// nothing.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace vyn {

struct GitError {
  enum class Kind { SpawnFailed, TimedOut, NonzeroExit, Io };
  Kind kind;
  std::string text;  // NonzeroExit: git's standard error, untrimmed; Io: the error's message

  // "git: spawn failed (binary missing?)", "git: timed out", "git: nonzero exit: {}",
  // "git: io error: {}".
  std::string message() const;
};

inline constexpr std::chrono::milliseconds GIT_TIME_LIMIT{500};

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit);

// COMPUTERNAME, else what `hostname` prints (trimmed; given platform::HOSTNAME_TIME_LIMIT to
// print it), else "unknown". Never fails.
std::string machine_name();

}  // namespace vyn
