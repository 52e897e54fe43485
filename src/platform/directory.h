// Directories that may be removed: telling a real directory from a link to one, and removing
// a tree without ever following a link out of it.
//
// A symbolic link (and on Windows a junction or any other reparse point) inside a tree is
// removed itself; what it points to is never touched. std::filesystem cannot promise that
// on Windows, where the MinGW runtime sees a directory junction as a plain directory and
// would empty its target. Stateless; any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace vyn::platform {

// True when `path` itself is a directory: not a file, not a link or reparse point to one.
bool is_real_directory(const std::filesystem::path& path);

// Removes `path` with everything in it; a link anywhere in the tree, `path` included, is
// removed as a link. Returns the first failure; what could be removed is gone even then.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace vyn::platform
