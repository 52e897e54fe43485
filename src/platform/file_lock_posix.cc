// File locks on POSIX: flock, which belongs to the open file, so two opens of one path in
// one process conflict as two processes do, and the lock goes with the last descriptor.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/file_lock.h"

namespace vyn::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(10);

std::error_code last_error() { return {errno, std::generic_category()}; }

// One try: true when taken, false when another holds it.
std::expected<bool, std::error_code> try_lock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

std::expected<std::optional<FileLock>, std::error_code> FileLock::acquire(
    const std::filesystem::path& path, std::chrono::milliseconds wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  FileLock lock(fd);  // closes the descriptor on every way out
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto taken = try_lock(fd, LOCK_EX);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::optional<FileLock>(std::move(lock));
    if (Clock::now() >= deadline) return std::optional<FileLock>{};
    std::this_thread::sleep_for(RETRY_INTERVAL);
  }
}

bool FileLock::is_held(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  auto taken = try_lock(fd, LOCK_SH);
  ::close(fd);  // lets go of the probe's own lock
  return taken && !*taken;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

std::expected<void, std::error_code> FileLock::write_content(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
  off_t offset = 0;
  while (!text.empty()) {
    ssize_t written = ::pwrite(fd, text.data(), text.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return std::unexpected(last_error());
    offset += written;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void FileLock::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // the lock goes with it
  handle_ = -1;
}

}  // namespace vyn::platform
