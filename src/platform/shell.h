// Running a user's command line through the system shell.
//
// Unlike Child (an argument vector, never a shell), run_shell hands the whole text to the
// shell, for commands the user wrote on purpose: POSIX `/bin/sh -c COMMAND`; Windows
// `%ComSpec%` (else cmd.exe) with `/d /s /c "COMMAND"`. The input is fed while the output is
// read, so neither side can stall the other; a command that does not read its input neither
// blocks nor kills the caller. Standard error is inherited. A command still running at its
// limit is killed with everything it started (its process group; a job object on Windows).
// On Windows the job also ends what the shell left running when it exits; on POSIX such a
// process lives on once it lets go of the output. A command that prints more than the
// caller allows, or whose caller is asked to give up, is killed the same way. Stateless; any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vyn::platform {

struct ShellResult {
  std::string out;                // raw bytes of standard output (at most max_output)
  int exit_code = -1;             // -1 when killed or ended by a signal
  bool timed_out = false;         // killed because it ran longer than the limit
  bool output_too_large = false;  // killed because it printed more than max_output
  bool cancelled = false;         // killed because `cancelled` turned true
};

// Further reasons to end a command before it exits by itself.
struct ShellStops {
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
  // Looked at every few milliseconds while the command runs; true kills it.
  std::function<bool()> cancelled;
};

// Runs `command` with `input` on its standard input and `extra_env` added to (or replacing
// in) the inherited environment, and collects its standard output. Fails only when the
// command cannot be started or its pipes fail; a command that ran and failed is a result.
std::expected<ShellResult, std::error_code> run_shell(
    const std::string& command, std::string_view input,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds limit, const ShellStops& stops = {});

}  // namespace vyn::platform
