#include "common/git.h"

#include "common/text.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/machine_name.h"

namespace vyn {

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

std::unexpected<GitError> git_error(GitError::Kind kind, std::string text = {}) {
  return std::unexpected(GitError{kind, std::move(text)});
}

}  // namespace

std::string GitError::message() const {
  switch (kind) {
    case Kind::SpawnFailed: return "git: spawn failed (binary missing?)";
    case Kind::TimedOut: return "git: timed out";
    case Kind::NonzeroExit: return "git: nonzero exit: " + trimmed(text);
    case Kind::Io: return "git: io error: " + text;
  }
  return {};
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
  auto child = platform::Child::start(platform::Command::program("git", args),
                                      {.error_stream = platform::ErrorStream::Capture});
  if (!child) return git_error(GitError::Kind::SpawnFailed);
  auto output = child->wait({.limit = limit});
  child->release();
  if (!output) return git_error(GitError::Kind::Io, output.error().message());
  if (output->timed_out) return git_error(GitError::Kind::TimedOut);
  if (output->exit_code == 0) return trimmed(to_valid_utf8(output->out));
  return git_error(GitError::Kind::NonzeroExit, to_valid_utf8(output->err));
}

std::string machine_name() {
  if (auto name = platform::get_env("COMPUTERNAME"); name && !name->empty()) return *name;

  if (auto output = platform::hostname_output()) {
    auto name = trimmed(to_valid_utf8(*output));
    if (!name.empty()) return name;
  }
  return "unknown";
}

}  // namespace vyn
