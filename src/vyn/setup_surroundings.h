// What `vyn setup` needs from the system to register vyn with a coding-agent host: where the
// running vyn is and where the user's files lie, read once at the start; how the hook shell
// quotes a program's path; and reading, backing up and writing the host's configuration files.
// What goes into those files is the tool's own business (tools/vyn/setup/).
//
// A configuration file may be a link (to a dotfiles repository, say): reads and writes follow
// it and a write keeps the file's permissions. Nothing is locked against another writer. Any
// thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vyn {

struct SetupSurroundings {
  std::string program;                              // the running vyn executable, full path
  std::optional<std::filesystem::path> user_home;   // `~`: HOME, on Windows USERPROFILE
  std::string no_user_home;                         // why user_home is missing: "HOME is not set"
  std::optional<std::filesystem::path> codex_home;  // CODEX_HOME, when set and not empty
  std::optional<std::string> dwy_home;              // DWY_HOME as set, when not empty

  // Read now. Io when the executable's path cannot be read or is not valid Unicode.
  static Result<SetupSurroundings> read();
};

// `program` quoted to start a command line of the hook shell (platform/shell.h).
std::string hook_shell_program(std::string_view program);
// The first `count` words of a hook shell's command line, unquoted.
std::vector<std::string> hook_shell_words(std::string_view line, std::size_t count);

// The whole file at `path`; nothing when there is no file there. Io when something else is
// there or it cannot be read ("cannot read <path>: <reason>").
Result<std::optional<std::string>> read_config_file(const std::filesystem::path& path);

// Copies the file at `path` to `backup`, replacing what is there. Io when that fails.
Result<void> back_up_config_file(const std::filesystem::path& path,
                                 const std::filesystem::path& backup);

// Makes `text` the whole of the file at `path`, creating it and its missing directories. Io
// when that fails ("cannot write <path>: <reason>").
Result<void> write_config_file(const std::filesystem::path& path, std::string_view text);

// A path as UTF-8 text for a person or a JSON file, parts that are not valid Unicode replaced.
std::string path_as_text(const std::filesystem::path& path);

}  // namespace vyn
