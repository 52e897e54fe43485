// Directory watches on Linux: an inotify descriptor and a self-pipe, polled together.
//
// wake() writes one byte to the pipe, which is all a signal handler may safely do; wait()
// empties both descriptors, so any number of changes and wakes since the last wait count
// once.
#include "platform/dir_watch.h"
#include "platform/helpers_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace vyn::platform {
namespace {

using posix::close_fd;

constexpr std::uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM;

// Reads a non-blocking descriptor until it has nothing more.
void drain(std::intptr_t fd) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = ::read(static_cast<int>(fd), buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

}  // namespace

DirectoryWatch DirectoryWatch::open(const std::filesystem::path& dir) {
  DirectoryWatch watch;
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    watch.wake_read_ = pipe_ends[0];
    watch.wake_write_ = pipe_ends[1];
  }
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return watch;
  // IN_ONLYDIR: a path that is not a directory (or no longer one) is not watched.
  if (::inotify_add_watch(fd, dir.c_str(), WATCHED_EVENTS | IN_ONLYDIR) < 0) {
    ::close(fd);
    return watch;
  }
  watch.changes_ = fd;
  return watch;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : changes_(std::exchange(other.changes_, -1)),
      wake_read_(std::exchange(other.wake_read_, -1)),
      wake_write_(std::exchange(other.wake_write_, -1)),
      state_(std::exchange(other.state_, nullptr)) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    release();
    changes_ = std::exchange(other.changes_, -1);
    wake_read_ = std::exchange(other.wake_read_, -1);
    wake_write_ = std::exchange(other.wake_write_, -1);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

DirectoryWatch::~DirectoryWatch() { release(); }

void DirectoryWatch::release() {
  close_fd(changes_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

bool DirectoryWatch::watching() const { return changes_ >= 0; }

bool DirectoryWatch::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2];
  nfds_t count = 0;
  if (changes_ >= 0) fds[count++] = {static_cast<int>(changes_), POLLIN, 0};
  if (wake_read_ >= 0) fds[count++] = {static_cast<int>(wake_read_), POLLIN, 0};
  for (;;) {
    int ready = ::poll(fds, count, poll_timeout(deadline));
    if (ready > 0) break;
    // EINTR: a shutdown handler has written to the pipe, which the next poll sees.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // poll cannot fail on valid descriptors but for want of memory; sleep rather than spin.
      std::this_thread::sleep_until(deadline);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  if (changes_ >= 0) drain(changes_);
  if (wake_read_ >= 0) drain(wake_read_);
  return true;
}

void DirectoryWatch::wake() {
  if (wake_write_ < 0) return;
  // A full pipe already holds a wake; a failed write has nothing to report to.
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(static_cast<int>(wake_write_), &byte, 1);
}

}  // namespace vyn::platform
