// An exclusive advisory lock on a file, held by a FileLock object for as long as it lives.
//
// POSIX: flock() on a descriptor of the file; Windows: LockFileEx on one byte far past any
// content. Either way the operating system releases the lock when its holder dies, so a
// crashed holder never blocks the next one, and two FileLocks on one path conflict whether
// they are in one process or two. The lock covers nothing the file holds: its content (the
// holder writes its pid there) stays readable to every process of its owner. The file is
// made accessible to its owner only, and one the group or others could reach is narrowed
// when its lock is taken (file_mode.h). A FileLock belongs to one thread;
// the static calls may be made from any thread.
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
  // Takes the lock on `path` (the file is created when missing), trying again until `wait`
  // has passed (zero: one try). Nothing when it is still held elsewhere after the wait; the
  // error when the file cannot be opened or locked for another reason, among them a `path`
  // that is not a regular file (a FIFO or device: std::errc::not_supported, at once).
  static std::expected<std::optional<FileLock>, std::error_code> acquire(
      const std::filesystem::path& path, std::chrono::milliseconds wait);

  // Whether some process holds the lock on `path` now; false when the file does not exist or
  // is not a regular file.
  // Found out by taking the lock for an instant, so a holder that acquires at that very
  // moment may have to try once more.
  static bool is_held(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces the file's content with `text`, through the held handle.
  std::expected<void, std::error_code> write_content(std::string_view text);

  // Lets the lock go and closes the file; also done by the destructor.
  void release();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace vyn::platform
