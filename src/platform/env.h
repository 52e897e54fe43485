// Environment variables as UTF-8 text.
//
// On Windows the environment is read as UTF-16 and converted; a value that is not valid
// Unicode counts as unset, as it does for an invalid UTF-8 value on POSIX. Thread-safe for
// readers; set_env is for tests and tools and must not race with readers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vyn::platform {

// The variable's value, or nothing when it is unset or not valid Unicode. An empty value
// is returned as an empty string.
std::optional<std::string> get_env(const char* name);

// The variable's value when it is set and not empty; nothing otherwise (a variable set to
// nothing selects nothing, as an unset one).
inline std::optional<std::string> get_env_non_empty(const char* name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Sets the variable to `value`, or removes it when `value` is empty (std::nullopt).
void set_env(const char* name, const std::optional<std::string>& value);

// The user's data directory on systems without LOCALAPPDATA. POSIX: $XDG_DATA_HOME (absolute
// values only), else $HOME/.local/share, else nothing. Windows: always nothing, since
// LOCALAPPDATA and USERPROFILE name the data directory there.
std::optional<std::filesystem::path> user_data_dir();

// What to say when none of the variables that locate the default home is set, naming the
// ones this platform reads. Windows: "LOCALAPPDATA or USERPROFILE must be set on Windows:
// environment variable USERPROFILE not found or not valid Unicode". POSIX names
// XDG_DATA_HOME and HOME as well and does not mention Windows.
std::string no_home_base_message();

// The user's own directory, `~` in a path a person writes: $HOME on POSIX, %USERPROFILE% on
// Windows; nothing when the variable is unset, empty or not valid Unicode.
std::optional<std::filesystem::path> user_home_dir();

// What to say when user_home_dir finds nothing: "HOME is not set", or on Windows
// "USERPROFILE is not set".
std::string no_user_home_message();

}  // namespace vyn::platform
