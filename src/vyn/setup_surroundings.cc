/*
 * Gathers what setup must know of the system into one SetupSurroundings, and reads, locks, backs
 * up and replaces the configuration files of a host. A run that changes files acquires
 * ConfigFileLocks first, then reads, backs up and writes, and keeps the locks until its last
 * write. Nothing in the write functions checks that the locks are held, so that order is the
 * caller's to keep. Failures to reach a file come back as errors, apart from a file that is merely
 * absent, which reading reports as nothing.
 */
#include "vyn/setup_surroundings.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include "common/home.h"
#include "common/shared_file.h"

#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/file_mode.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// The largest configuration file read; Claude Code's ~/.claude.json, the largest of them,
// grows with every project it has seen but stays far below this.
constexpr std::size_t MAX_CONFIG_BYTES = 64 * 1024 * 1024;

// How long setup waits for another setup that changes the same file.
constexpr std::chrono::milliseconds CONFIG_LOCK_WAIT{10000};

Result<void> create_parent(const fs::path& path) {
  // A bare name such as "a.json" has an empty parent path, which is no directory to create.
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        Error::io("cannot create " + path_as_text(path.parent_path()) + ": " + ec.message()));
  }
  return {};
}

// DWY_HOME as a full path: the host starts the server and the hooks in directories of its
// own choosing.
std::optional<std::string> absolute_home(const std::optional<std::string>& home) {
  // An unset home stays unset. With the working directory /w, "x" becomes "/w/x"; a path that
  // cannot be made absolute or turned into text keeps the wording it was given.
  if (!home) return home;
  std::error_code ec;
  auto full = fs::absolute(platform::path_from_utf8(*home), ec);
  if (ec) return home;
  return platform::path_text(full).value_or(*home);
}

}  // namespace

Result<SetupSurroundings> SetupSurroundings::read() {
  auto executable = platform::executable_path();
  if (!executable) {
    return std::unexpected(
        Error::io("cannot find the vyn executable's path: " + executable.error().message()));
  }
  auto program = platform::path_text(*executable);
  if (!program) {
    return std::unexpected(Error::io("the vyn executable's path is not valid Unicode: " +
                                     platform::path_text_lossy(*executable)));
  }
  // A missing user home is no error here: the field stays empty, and the message beside it lets
  // the caller say why once it needs the home.
  SetupSurroundings surroundings{*program, platform::user_home_dir(),
                                 platform::no_user_home_message(), std::nullopt,
                                 absolute_home(named_home())};
  if (auto codex = platform::get_env_non_empty("CODEX_HOME")) {
    surroundings.codex_home = platform::path_from_utf8(*codex);
  }
  return surroundings;
}

std::string hook_shell_program(std::string_view program) {
  return platform::shell_program_word(program);
}

std::string hook_shell_argument(std::string_view argument) {
  return platform::shell_argument_word(argument);
}

std::string shell_export_line(std::string_view name, std::string_view value) {
  return "export " + std::string(name) + "=" + platform::posix_shell_quote(value) + "\n";
}

std::vector<std::string> hook_shell_words(std::string_view line, std::size_t count) {
  return platform::shell_leading_words(line, count);
}

Result<std::optional<std::string>> read_config_file(const fs::path& path) {
  auto text = platform::read_regular_file(path, MAX_CONFIG_BYTES);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only a missing file counts as nothing. A file that is there but unreadable stays an error, so
  // that a caller does not take it for absent and write a fresh one over it.
  if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(
      Error::io("cannot read " + path_as_text(path) + ": " + text.error().message()));
}

// Shared by the copies of one ConfigFileLocks, so the locks last until the last copy goes or
// release_and_tidy clears them.
struct ConfigFileLocks::Held {
  std::vector<platform::FileLock> locks;
  std::vector<fs::path> lock_files;
  std::vector<fs::path> made_directories;  // outermost first
};

Result<ConfigFileLocks> ConfigFileLocks::acquire(const std::vector<fs::path>& paths,
                                                 bool create_directories) {
  ConfigFileLocks held;
  held.held_ = std::make_shared<Held>();
  for (const auto& path : paths) {
    if (!create_directories) {
      std::error_code ec;
      // A bare file name has no parent to test and is locked where it is.
      if (path.has_parent_path() && !fs::is_directory(path.parent_path(), ec)) continue;
    } else {
      // Noted before create_parent runs, since afterwards a new directory looks like an old one.
      // For /h/a/b/c.json with only /h present, the walk notes /h/a/b, puts /h/a before it and
      // stops at /h; a root, being its own parent, ends it too.
      for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        std::error_code ec;
        if (fs::exists(dir, ec) || dir == dir.parent_path()) break;
        held.held_->made_directories.insert(held.held_->made_directories.begin(), dir);
      }
      if (auto made = create_parent(path); !made) return std::unexpected(made.error());
    }
    held.held_->lock_files.push_back(shared_file_lock_path(path));
    auto lock = lock_shared_file(path, CONFIG_LOCK_WAIT);
    // Returning drops `held`, and with it the locks already taken for earlier paths.
    if (!lock) return std::unexpected(lock.error());
    held.held_->locks.push_back(std::move(*lock));
  }
  return held;
}

void ConfigFileLocks::release_and_tidy() {
  if (!held_) return;
  // Let go before the lock files are removed, as a system may refuse to delete a file that is
  // still open.
  held_->locks.clear();
  std::error_code ec;
  for (const auto& lock : held_->lock_files) {
    for (const auto& dir : held_->made_directories) {
      // A lock file goes only when it lies directly in a directory that acquire made; one in a
      // directory that was there before stays.
      if (lock.parent_path() == dir) fs::remove(lock, ec);
    }
  }
  for (auto dir = held_->made_directories.rbegin(); dir != held_->made_directories.rend(); ++dir) {
    fs::remove(*dir, ec);  // only an empty one goes
  }
  held_.reset();
}

Result<bool> back_up_config_file(const fs::path& backup, std::string_view bytes) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as something there. A status that cannot
  // be read is not `not_found` either, and also leaves the path alone.
  if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) return false;
  if (auto written = replace_shared_file(backup, bytes, platform::LinkAtPath::ReplaceIt);
      !written) {
    return std::unexpected(written.error());
  }
  return true;
}

Result<void> write_config_file(const fs::path& path, std::string_view text) {
  if (auto made = create_parent(path); !made) return std::unexpected(made.error());
  return replace_shared_file(path, text, platform::LinkAtPath::FollowIt);
}

bool same_config_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Needs no file on disk: /w/a/../c.json and /w/c.json both come to /w/c.json. Only when the
  // texts differ does `equivalent` compare the files themselves, following links; its error counts
  // as different.
  if (fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal()) return true;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

Result<void> delete_config_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    return std::unexpected(
        Error::io("cannot delete " + platform::path_text_lossy(path) + ": " + ec.message()));
  }
  return {};
}

std::string path_as_text(const fs::path& path) { return platform::path_text_lossy(path); }

Result<void> append_to_host_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    (void)platform::create_private_file(path);  // one that appears meanwhile is appended to
  }
  // Append mode keeps what the host or other hooks wrote, and binary mode keeps "\n" from becoming
  // "\r\n" on Windows.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
  // One test covers opening, writing and flushing, because a stream that failed stays failed. Left
  // to the destructor, a failed flush would go unnoticed.
  if (!out.flush()) return std::unexpected(Error::io("cannot append to " + path_as_text(path)));
  return {};
}

}  // namespace vyn
