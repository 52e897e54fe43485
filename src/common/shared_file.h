// A file that several processes read, change and write back: a coding-agent host's
// configuration, the session cache. A change is made under the file's lock, a FileLock on
// "<name>.vyn-lock" beside it (left there: removing a lock file would let a third process
// lock a new file while a second still waits on the old one), and written through
// platform::replace_file, so that another writer never interleaves with it, a reader never sees
// half a file, and a failed write leaves the old file whole. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "platform/file_lock.h"
#include "platform/replace_file.h"

namespace vyn {

// "<path>.vyn-lock".
std::filesystem::path shared_file_lock_path(const std::filesystem::path& path);

// Takes the lock of the file at `path`, waiting up to `wait` for another holder. Io when the
// lock file cannot be made ("cannot lock <path>: <reason>"), Timeout when another process
// still holds the lock after the wait.
Result<platform::FileLock> lock_shared_file(const std::filesystem::path& path,
                                            std::chrono::milliseconds wait);

// Replaces the file's contents (platform::replace_file). Io when that fails ("cannot write
// <path>: <reason>"); the old file is then as it was.
Result<void> replace_shared_file(const std::filesystem::path& path, std::string_view bytes,
                                 platform::LinkAtPath link);

}  // namespace vyn
