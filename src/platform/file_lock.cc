// What FileLock does alike on every system; taking and releasing the lock is in
// file_lock_posix.cc and file_lock_windows.cc.
#include "platform/file_lock.h"

#include <utility>

namespace vyn::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace vyn::platform
