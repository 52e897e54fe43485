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

// Sets the variable to `value`, or removes it when `value` is empty (std::nullopt).
void set_env(const char* name, const std::optional<std::string>& value);

// Where the default suite home goes when neither LOCALAPPDATA nor USERPROFILE is usable.
// POSIX: $XDG_DATA_HOME/dwy (absolute values only), else $HOME/.local/share/dwy, else
// nothing. Windows: always nothing (the home then cannot be found).
std::optional<std::filesystem::path> platform_default_home_fallback();

}  // namespace vyn::platform
