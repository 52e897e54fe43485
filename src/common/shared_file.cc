/*
 * Turns the platform's file lock and file replacement into Results whose errors name the shared
 * file.
 */
#include "common/shared_file.h"

#include "platform/paths.h"

namespace vyn {

namespace fs = std::filesystem;

fs::path shared_file_lock_path(const fs::path& path) {
  fs::path lock = path;
  // += adds to the file name itself, so "a.json" gives "a.json.vyn-lock" beside it; /= would look
  // inside "a.json".
  lock += ".vyn-lock";
  return lock;
}

Result<platform::FileLock> lock_shared_file(const fs::path& path, std::chrono::milliseconds wait) {
  auto lock = platform::FileLock::acquire(shared_file_lock_path(path), wait);
  if (!lock) {
    return std::unexpected(Error::io("cannot lock " + platform::path_text_lossy(path) + ": " +
                                     lock.error().message()));
  }
  // The acquire succeeded but holds no lock: the wait ran out.
  if (!*lock) {
    return std::unexpected(Error::timeout("another process is changing " +
                                          platform::path_text_lossy(path) + "; try again"));
  }
  return std::move(**lock);
}

// Takes no lock itself: the caller must hold lock_shared_file's from before its read.
Result<void> replace_shared_file(const fs::path& path, std::string_view bytes,
                                 platform::LinkAtPath link) {
  if (auto failed = platform::replace_file(path, bytes, link)) {
    return std::unexpected(
        Error::io("cannot write " + platform::path_text_lossy(path) + ": " + failed.message()));
  }
  return {};
}

}  // namespace vyn
