// Setting the modification time of a file or a directory.
//
// std::filesystem::last_write_time can read a directory's time everywhere, but the MinGW
// runtime cannot set it (it opens the path as a file). Used to age files and directories
// without waiting. Any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace vyn::platform {

// Sets the modification time of `path`, which may be a directory.
std::error_code set_last_write_time(const std::filesystem::path& path,
                                    std::filesystem::file_time_type time);

}  // namespace vyn::platform
