/*
 * Runs git as a child process and turns each way the run can end into either trimmed, valid UTF-8
 * text or one error, and separately finds a name for this machine.
 */
#include "common/git.h"

#include "common/text.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/machine_name.h"

namespace vyn {

namespace {

// Returns a string of its own, so the result outlives the temporary that callers here pass in.
std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

}  // namespace

GitError git_spawn_failed() {
  return {ErrorCode::SpawnFailed, "git: spawn failed (binary missing?)"};
}

GitError git_timed_out() { return Error::timeout("git: timed out"); }

GitError git_nonzero_exit(std::string_view standard_error) {
  return {ErrorCode::NonzeroExit, "git: nonzero exit: " + trimmed(standard_error)};
}

GitError git_io_error(std::string_view cause) {
  return Error::io("git: io error: " + std::string(cause));
}

Result<std::string> run_git(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto child = platform::Child::start(platform::Command::program("git", args),
                                      {.error_stream = platform::ErrorStream::Capture});
  if (!child) return std::unexpected(git_spawn_failed());
  auto output = child->wait({.limit = limit});
  child->release();
  if (!output) return std::unexpected(git_io_error(output.error().message()));
  // Tested before the exit code, so a run that hit the limit is reported as a timeout whatever its
  // exit code holds.
  if (output->timed_out) return std::unexpected(git_timed_out());
  if (output->exit_code == 0) return trimmed(to_valid_utf8(output->out));
  return std::unexpected(git_nonzero_exit(to_valid_utf8(output->err)));
}

std::string machine_name() {
  // A variable that is set but empty counts as unset.
  if (auto name = platform::get_env("COMPUTERNAME"); name && !name->empty()) return *name;

  if (auto output = platform::hostname_output()) {
    auto name = trimmed(to_valid_utf8(*output));
    // Output of nothing but whitespace trims to an empty name and falls through to "unknown".
    if (!name.empty()) return name;
  }
  return "unknown";
}

}  // namespace vyn
