// Conversions between file-system paths and UTF-8 text.
//
// A POSIX path is bytes and a Windows path is UTF-16; everything above the platform layer
// speaks UTF-8 text. Pure functions, except executable_path, which asks the system; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vyn::platform {

// The path as UTF-8, or nothing when it is not valid Unicode.
std::optional<std::string> path_text(const std::filesystem::path& path);

// The path as UTF-8, with every part that is not valid Unicode replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// A path from UTF-8 text (on Windows, converted to UTF-16).
std::filesystem::path path_from_utf8(std::string_view text);

// True where the file system treats names that differ only in letter case as the same name
// (Windows), so "Alice" opens the directory "alice"; false on POSIX.
bool file_names_ignore_case();

// The full path of the running program's executable, as the system records it: POSIX reads
// the link /proc/self/exe (so links on the way are resolved), Windows asks GetModuleFileNameW.
std::expected<std::filesystem::path, std::error_code> executable_path();

}  // namespace vyn::platform
