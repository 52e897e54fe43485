#include "common/git.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "common/types.h"
#include "platform/child_process.h"
#include "platform/env.h"

namespace vyn {

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

std::unexpected<GitError> git_error(GitError::Kind kind, std::string text = {}) {
  return std::unexpected(GitError{kind, std::move(text)});
}

// Waits for `finished` for at most `limit`; when nothing arrives in time (or the sender is
// gone) it marks the run as timed out, then kills git. The caller holds the exited child
// unreaped until this thread is joined, so `pid` still names git when it is signalled.
void watch(std::future<void> finished, std::chrono::milliseconds limit,
           std::atomic<bool>& timed_out, std::uint32_t pid) {
  bool message = false;
  if (finished.wait_for(limit) == std::future_status::ready) {
    try {
      finished.get();
      message = true;
    } catch (const std::future_error&) {
      // The sending end was dropped without a message.
    }
  }
  if (message) return;
  timed_out.store(true);
  terminate_pid(pid);
}

}  // namespace

std::string GitError::message() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case Kind::TimedOut:
      return "git: timed out";
    case Kind::NonzeroExit:
      return "git: nonzero exit: " + trimmed(text);
    case Kind::Io:
      return "git: io error: " + text;
  }
  return {};
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
  auto child = platform::Child::spawn("git", args, /*capture_stderr=*/true);
  if (!child) return git_error(GitError::Kind::SpawnFailed);
  const std::uint32_t pid = child->pid();

  std::promise<void> finished;
  std::atomic<bool> timed_out{false};
  std::thread watchdog;
  try {
    watchdog = std::thread(watch, finished.get_future(), limit, std::ref(timed_out), pid);
  } catch (const std::system_error& error) {
    // Without a watchdog no time limit could be enforced: stop git rather than wait on it.
    terminate_pid(pid);
    child->release();
    return git_error(GitError::Kind::Io,
                     std::string("cannot start the time-limit watchdog: ") + error.what());
  }

  // The watchdog sets timed_out before it kills git, so a grandchild that still holds the
  // pipes cannot keep this wait going past the limit.
  auto output = child->collect(timed_out);
  try {
    // Only a promise already set or without state throws here; neither can be, and join() follows.
    finished.set_value();
  } catch (const std::future_error&) {
  }
  watchdog.join();
  // A failed collection leaves git in an unknown state; make sure releasing it cannot hang.
  if (!output) terminate_pid(pid);
  // terminate_pid reports nothing: git already gone is as good as git stopped.
  child->release();

  if (!output) return git_error(GitError::Kind::Io, output.error().message());
  if (timed_out.load()) return git_error(GitError::Kind::TimedOut);
  if (output->exit_code == 0) return trimmed(to_valid_utf8(output->out));
  return git_error(GitError::Kind::NonzeroExit, to_valid_utf8(output->err));
}

std::string machine_name() {
  if (auto name = platform::get_env("COMPUTERNAME"); name && !name->empty()) return *name;

  if (auto child = platform::Child::spawn("hostname", {}, /*capture_stderr=*/false)) {
    const std::atomic<bool> never{false};
    auto output = child->collect(never);
    child->release();
    if (output && output->exit_code == 0) {
      auto name = trimmed(to_valid_utf8(output->out));
      if (!name.empty()) return name;
    }
  }
  return "unknown";
}

}  // namespace vyn
