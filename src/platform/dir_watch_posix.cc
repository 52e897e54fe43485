// Directory watches on Linux: an inotify descriptor and a self-pipe, polled together.
//
// wake() writes one byte to the pipe, which is all a signal handler may safely do; wait()
// empties both descriptors, so any number of changes and wakes since the last wait count
// once. Events of ignored entries are read and dropped, and the wait goes on.
//
// Closing an inotify instance that still holds a watch makes the kernel retire the watch
// there and then, which took 6-24 ms in about 40% of closes on the Linux (7.3) this was
// measured on; a process ending with it open pays the same at exit. Removing the watch first
// lets that happen on the kernel's own time: an instance whose watch was removed closes,
// even at once by exiting, in a tenth of a millisecond (closing it right after the removal
// is no better). So a watch that ends removes its watch and keeps the instance as a spare
// for the next watch of the process, and the exit closes it; an instance that finds every
// spare slot taken is closed at once.
//
// The mask leaves out IN_ATTRIB (SQLite running as root fchowns a database's `-wal` and
// `-shm` at every open) and IN_CLOSE_WRITE (a reader opens the `-wal` for writing and closes
// it without writing): a write is IN_MODIFY, truncating on open too.
#include "platform/dir_watch.h"
#include "platform/helpers_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace vyn::platform {
namespace {

using posix::close_fd;

constexpr std::uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

// Reads a non-blocking descriptor until it has nothing more; true when it held anything.
bool drain(std::intptr_t fd) {
  char buffer[64];
  bool any = false;
  for (;;) {
    ssize_t got = ::read(static_cast<int>(fd), buffer, sizeof buffer);
    if (got > 0) {
      any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return any;
  }
}

// Instances without a watch, ready for the next one; -1 marks an empty slot.
std::array<std::atomic<int>, 4> spare_instances = {-1, -1, -1, -1};

// A spare instance, emptied of the events its earlier watch left; a new one when none is.
int take_instance() {
  for (auto& slot : spare_instances) {
    int fd = slot.exchange(-1);
    if (fd >= 0) {
      drain(fd);
      return fd;
    }
  }
  return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void give_back_instance(int fd) {
  for (auto& slot : spare_instances) {
    int empty = -1;
    if (slot.compare_exchange_strong(empty, fd)) return;
  }
  ::close(fd);
}

}  // namespace

// Reads every pending inotify event; true when one of them is not about an ignored entry (an
// overflow of the queue counts as a change of anything).
bool DirectoryWatch::read_changes() {
  alignas(inotify_event) char buffer[4096];
  bool relevant = false;
  for (;;) {
    ssize_t got = ::read(static_cast<int>(changes_), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return relevant;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        relevant = true;
      } else if (event->wd == watch_id_ && !is_ignored(name)) {
        relevant = true;  // not the leftovers of a watch the instance held before
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void DirectoryWatch::make_wake() {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = pipe_ends[0];
    wake_write_ = pipe_ends[1];
  }
}

void DirectoryWatch::start_watching(const std::filesystem::path& dir) {
  int fd = take_instance();
  if (fd < 0) return;
  // IN_ONLYDIR: a path that is not a directory (or no longer one) is not watched.
  int id = ::inotify_add_watch(fd, dir.c_str(), WATCHED_EVENTS | IN_ONLYDIR);
  if (id < 0) {
    give_back_instance(fd);
    return;
  }
  changes_ = fd;
  watch_id_ = id;
}

bool DirectoryWatch::start_if_deferred() {
  if (!deferred_dir_) return false;
  start_watching(*deferred_dir_);
  deferred_dir_.reset();
  return true;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : changes_(std::exchange(other.changes_, -1)),
      watch_id_(std::exchange(other.watch_id_, -1)),
      wake_read_(std::exchange(other.wake_read_, -1)),
      wake_write_(std::exchange(other.wake_write_, -1)),
      state_(std::exchange(other.state_, nullptr)),
      ignored_(std::move(other.ignored_)),
      deferred_dir_(std::exchange(other.deferred_dir_, std::nullopt)) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    release();
    changes_ = std::exchange(other.changes_, -1);
    watch_id_ = std::exchange(other.watch_id_, -1);
    wake_read_ = std::exchange(other.wake_read_, -1);
    wake_write_ = std::exchange(other.wake_write_, -1);
    state_ = std::exchange(other.state_, nullptr);
    ignored_ = std::move(other.ignored_);
    deferred_dir_ = std::exchange(other.deferred_dir_, std::nullopt);
  }
  return *this;
}

void DirectoryWatch::release() {
  if (changes_ >= 0) {
    ::inotify_rm_watch(static_cast<int>(changes_), watch_id_);
    give_back_instance(static_cast<int>(std::exchange(changes_, -1)));
    watch_id_ = -1;
  }
  deferred_dir_.reset();
  close_fd(wake_read_);
  close_fd(wake_write_);
}

bool DirectoryWatch::watching() const { return changes_ >= 0; }

bool DirectoryWatch::wait(std::chrono::milliseconds limit) {
  if (start_if_deferred()) return true;
  const auto deadline = Deadline::after(limit);
  pollfd fds[2];
  nfds_t count = 0;
  if (changes_ >= 0) fds[count++] = {static_cast<int>(changes_), POLLIN, 0};
  if (wake_read_ >= 0) fds[count++] = {static_cast<int>(wake_read_), POLLIN, 0};
  for (;;) {
    int ready = ::poll(fds, count, deadline.left_ms());
    if (ready > 0) {
      // Both are emptied, so that what they held counts once.
      const bool changed = changes_ >= 0 && read_changes();
      const bool woken = wake_read_ >= 0 && drain(wake_read_);
      if (changed || woken) return true;
    }
    // EINTR: a shutdown handler has written to the pipe, which the next poll sees.
    if (ready < 0 && errno != EINTR) {
      // poll cannot fail on valid descriptors but for want of memory; sleep rather than spin.
      std::this_thread::sleep_until(deadline.until());
      return false;
    }
    if (deadline.passed()) return false;
  }
}

void DirectoryWatch::wake() {
  if (wake_write_ < 0) return;
  // A full pipe already holds a wake; a failed write has nothing to report to.
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(static_cast<int>(wake_write_), &byte, 1);
}

}  // namespace vyn::platform
