// What lies at a path, asked without throwing: the two probes the home and the walk use.
// Stateless; any thread.
#pragma once

#include <filesystem>

namespace vyn {

// True when something exists at `path`, following links (a dangling link is nothing).
bool path_exists(const std::filesystem::path& path);
// True when `path` is a directory, following links; false when its metadata cannot be read.
bool is_directory(const std::filesystem::path& path);

}  // namespace vyn
