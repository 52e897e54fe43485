#include "vyn/setup_surroundings.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// The largest configuration file read; Claude Code's ~/.claude.json, the largest of them,
// grows with every project it has seen but stays far below this.
constexpr std::size_t MAX_CONFIG_BYTES = 64 * 1024 * 1024;

// The C library's words for the last failure of a stream's open or write.
std::string last_failure() {
  if (errno == 0) return "failed";
  return std::generic_category().message(errno);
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
  SetupSurroundings surroundings{*program, platform::user_home_dir(),
                                 platform::no_user_home_message(), std::nullopt,
                                 platform::get_env_non_empty("DWY_HOME")};
  if (auto codex = platform::get_env_non_empty("CODEX_HOME")) {
    surroundings.codex_home = platform::path_from_utf8(*codex);
  }
  return surroundings;
}

std::string hook_shell_program(std::string_view program) {
  return platform::shell_program_word(program);
}

std::vector<std::string> hook_shell_words(std::string_view line, std::size_t count) {
  return platform::shell_leading_words(line, count);
}

Result<std::optional<std::string>> read_config_file(const fs::path& path) {
  auto text = platform::read_regular_file(path, MAX_CONFIG_BYTES);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(
      Error::io("cannot read " + path_as_text(path) + ": " + text.error().message()));
}

Result<void> back_up_config_file(const fs::path& path, const fs::path& backup) {
  // The old backup goes first: MinGW's copy_file refuses to overwrite even when told to. A copy
  // keeps the file's permissions, which matter for a file that holds credentials.
  std::error_code ec;
  fs::remove(backup, ec);
  if (!ec) fs::copy_file(path, backup, ec);
  if (ec) {
    return std::unexpected(Error::io("cannot back up " + path_as_text(path) + " to " +
                                     path_as_text(backup) + ": " + ec.message()));
  }
  return {};
}

Result<void> write_config_file(const fs::path& path, std::string_view text) {
  auto failure = [&](const std::string& reason) {
    return std::unexpected(Error::io("cannot write " + path_as_text(path) + ": " + reason));
  };
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failure(ec.message());
  }
  // Written in place rather than replaced by a renamed copy, so that a link stays a link and
  // the file keeps its owner and permissions.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return failure(last_failure());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return failure(last_failure());
  return {};
}

std::string path_as_text(const fs::path& path) { return platform::path_text_lossy(path); }

}  // namespace vyn
