// FileLock on POSIX: flock(), which belongs to the open file description, so two opens of
// one file conflict even within one process (unlike fcntl locks), and the kernel drops the
// lock with the last descriptor of a dead process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file_lock.h"
#include "platform/helpers_posix.h"

namespace vyn::platform {
namespace {

using posix::last_error;

using Clock = std::chrono::steady_clock;

// Between two tries of a waiting acquire.
constexpr std::chrono::milliseconds RETRY_PAUSE{10};

// Opens the lock file at `path` as a regular file only: O_NONBLOCK keeps the open of a FIFO
// from waiting for its other end, and fstat then refuses it (or a device) before anything is
// locked, read or written; the flag is cleared again on the regular file.
std::expected<int, std::error_code> open_regular(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  struct stat info {};
  std::error_code refused;
  if (::fstat(fd, &info) != 0) {
    refused = last_error();
  } else if (!S_ISREG(info.st_mode)) {
    refused = std::make_error_code(std::errc::not_supported);
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    refused = last_error();
  }
  if (!refused) return fd;
  ::close(fd);
  return std::unexpected(refused);
}

}  // namespace

std::expected<std::optional<FileLock>, std::error_code> FileLock::acquire(
    const std::filesystem::path& path, std::chrono::milliseconds wait) {
  // A lock file with a second hard link is refused too, since the holder writes its pid into
  // the file and would write into the other name's file.
  auto opened = open_regular(path, O_RDWR | O_CREAT);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  FileLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (info.st_nlink > 1) return std::unexpected(std::make_error_code(std::errc::too_many_links));
  // A lock file an earlier version made open to others holds its holder's pid: narrowed too.
  if ((info.st_mode & 0077) != 0) (void)::fchmod(fd, info.st_mode & 07700);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(last_error());
    if (Clock::now() >= deadline) return std::optional<FileLock>{};
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

bool FileLock::is_held(const std::filesystem::path& path) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return false;
  const int fd = *opened;
  int taken;
  do {
    taken = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  const bool held = taken != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // drops the instant's shared lock with it
  return held;
}

std::expected<void, std::error_code> FileLock::write_content(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n =
        ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    written += static_cast<std::size_t>(n);
  }
  return {};
}

void FileLock::release() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(std::exchange(handle_, -1)));  // closing drops the lock
}

}  // namespace vyn::platform
