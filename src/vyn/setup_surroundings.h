// What `vyn setup` needs from the system to register vyn with a coding-agent host: where the
// running vyn is and where the user's files lie, read once at the start; how the hook shell
// quotes a program's path; and reading, backing up and writing the host's configuration files.
// What goes into those files is the tool's own business (tools/vyn/setup/).
//
// A configuration file may be a link (to a dotfiles repository, say): reads and writes follow
// it, and the link stays. Writes replace a file whole, under its lock, so that concurrent
// setups, a full disk or a crash never leave half a file. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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
  std::optional<std::string> dwy_home;              // DWY_HOME as a full path, when set

  // Read now. Io when the executable's path cannot be read or is not valid Unicode.
  static Result<SetupSurroundings> read();
};

// `program` quoted to start a command line of the hook shell (platform/shell.h).
std::string hook_shell_program(std::string_view program);
// `argument` quoted as one argument word of the hook shell.
std::string hook_shell_argument(std::string_view argument);
// "export NAME=<value>\n" for a host's environment file (CLAUDE_ENV_FILE), which a POSIX
// shell reads on every system: the value quoted for it (platform/shell.h's posix_shell_quote).
std::string shell_export_line(std::string_view name, std::string_view value);
// The first `count` words of a hook shell's command line, unquoted.
std::vector<std::string> hook_shell_words(std::string_view line, std::size_t count);

// The whole file at `path`; nothing when there is no file there. Io when something else is
// there or it cannot be read ("cannot read <path>: <reason>").
Result<std::optional<std::string>> read_config_file(const std::filesystem::path& path);

// The locks of the configuration files one setup run changes, held from before it reads the
// first until after it has written the last (common/shared_file.h: "<name>.vyn-lock" beside
// each file). Every run takes them in the order of its host's files, so two runs never wait on
// each other in a circle.
class ConfigFileLocks {
 public:
  // Takes the lock of each of `paths`, waiting up to 10 s for another setup. With
  // `create_directories` the directories they lie in are made; without it a file whose
  // directory is missing is passed over (there is nothing in it to take out). Io when a lock
  // file cannot be made, Timeout when another process keeps a file locked.
  static Result<ConfigFileLocks> acquire(const std::vector<std::filesystem::path>& paths,
                                         bool create_directories);

  // Lets the locks go and removes the directories that acquire made, with the lock files in
  // them, for a run that changed nothing after all.
  void release_and_tidy();

 private:
  struct Held;
  std::shared_ptr<Held> held_;
};

// Writes `bytes`, the file as setup read it, to `backup`, unless something is there already:
// the first backup, the file as it was before vyn first changed it, is never replaced. Created
// 0600. True when it was written now; Io when that fails.
Result<bool> back_up_config_file(const std::filesystem::path& backup, std::string_view bytes);

// Makes `text` the whole of the file at `path` at once (platform/replace_file.h), creating its
// missing directories; a link is followed and its target replaced, the file keeps its mode, a
// new one is made 0600. Io when that fails ("cannot write <path>: <reason>"): the file is then
// as it was.
Result<void> write_config_file(const std::filesystem::path& path, std::string_view text);

// Whether `a` and `b` name one file: the same path once made absolute, or one file reached two
// ways (a project directory that is the user's own, a link). False when either is missing.
bool same_config_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Deletes the file at `path` (a link itself, not its target); nothing there is no error. Io
// when it cannot be deleted ("cannot delete <path>: <reason>").
Result<void> delete_config_file(const std::filesystem::path& path);

// Appends `text` to a host's file (its environment file): an existing file keeps its mode, a
// missing one is made readable and writable by its owner only. Io when it cannot be written
// ("cannot append to <path>").
Result<void> append_to_host_file(const std::filesystem::path& path, std::string_view text);

// A path as UTF-8 text for a person or a JSON file, parts that are not valid Unicode replaced.
std::string path_as_text(const std::filesystem::path& path);

}  // namespace vyn
