// An exclusive advisory lock on a file, for "only one process at a time" rules that must not
// outlive a crashed holder: the OS lets go when the holding process dies.
//
// POSIX: flock on the open file; Windows: LockFileEx on a byte far beyond any content, so
// the file's content stays readable by others. Another FileLock on the same path, in this
// process or another, conflicts. is_held probes briefly with a lock of its own, during which
// an acquire with zero wait may find the file held. Move-only; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace vyn::platform {

class FileLock {
 public:
  // Takes the lock on `path` (the file is created when missing), waiting up to `wait`
  // (zero: one try). Nothing when it is still held elsewhere after the wait.
  static std::expected<std::optional<FileLock>, std::error_code> acquire(
      const std::filesystem::path& path, std::chrono::milliseconds wait);
  // Whether some process holds the lock on `path` now; false when the file does not exist.
  static bool is_held(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces the file's content (e.g. the holder's pid), through the held handle.
  std::expected<void, std::error_code> write_content(std::string_view text);
  // Lets go of the lock; also done by the destructor.
  void release();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // the file descriptor, or the HANDLE
};

}  // namespace vyn::platform
