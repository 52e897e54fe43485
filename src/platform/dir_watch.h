// Waiting for changes in one directory, with a way to cut the wait short.
//
// A DirectoryWatch tells its owner that an entry of a directory was created, removed, renamed
// or written since the previous wait (inotify on Linux, a change notification on Windows).
// A change of an entry's attributes (its owner, mode or times alone) is not reported, nor is
// any change of the entries the owner names as ignored: a reader whose own look at a file
// touches such an entry (SQLite maps and resizes a database's `-shm` index, and as root
// changes its owner, at every open) would otherwise wake itself after every look.
// Changes that arrive between two waits are coalesced into one report. Where the platform
// cannot watch the directory, the watch still exists: watching() is false and wait() sleeps
// up to its limit, so the caller polls at that interval instead. wake() may be called from
// any thread and from a signal handler; everything else belongs to the owning thread.
//
// A watch that is never waited on need not watch at all: one made by deferred() starts
// watching at its first wait, which returns true at once, since whatever changed before it
// started went unseen and the owner must look again. A process that looks, finds what it
// came for and ends (a listener that takes the message waiting) so makes no watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/deadline.h"

namespace vyn::platform {

class DirectoryWatch {
 public:
  // Starts watching the existing directory `dir`, leaving out changes of the entries named
  // in `ignored` (plain names, compared exactly). Never fails; see watching().
  static DirectoryWatch open(const std::filesystem::path& dir,
                             std::vector<std::filesystem::path> ignored = {});
  // The same watch, started at the first wait() (which then returns true at once); until
  // then wake() works and watching() is false.
  static DirectoryWatch deferred(const std::filesystem::path& dir,
                                 std::vector<std::filesystem::path> ignored = {});

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // True when changes are reported; false when wait() only sleeps.
  bool watching() const;

  // Waits up to `limit`: true when something changed since the previous wait (all pending
  // change reports are consumed) or wake() was called, false when the limit passed.
  bool wait(std::chrono::milliseconds limit);

  // Makes the current or the next wait() return true at once. Thread-safe and
  // async-signal-safe.
  void wake();

 private:
  DirectoryWatch() = default;
  void make_wake();  // the wake pipe or event
  void start_watching(const std::filesystem::path& dir);
  bool start_if_deferred();  // true when it has just started
  void release();
  bool read_changes();  // consumes the reported changes; true when one is not ignored
  bool is_ignored(const std::filesystem::path::string_type& name) const {
    for (const auto& entry : ignored_) {
      if (entry.native() == name) return true;
    }
    return false;
  }
  // POSIX: the inotify descriptor and the two ends of the wake pipe. Windows: the directory
  // handle, its change event and the wake event (plus the overlapped state, on the heap).
  std::intptr_t changes_ = -1;
  int watch_id_ = -1;  // POSIX: the watch's descriptor within the inotify instance
  std::intptr_t wake_read_ = -1;
  std::intptr_t wake_write_ = -1;
  void* state_ = nullptr;
  std::vector<std::filesystem::path> ignored_;
  std::optional<std::filesystem::path> deferred_dir_;  // to watch from the first wait on
};

// Looks with `look` until it finds something, waiting on `watch` between two looks, for a
// change or at most `poll`, until `deadline`: what the last look gave, which is empty only
// when the deadline passed first. The first look is made at once, so a deadline that has
// passed still gets one.
template <class Look>
auto look_until(DirectoryWatch& watch, const Deadline& deadline, std::chrono::milliseconds poll,
                Look&& look) -> decltype(look()) {
  for (;;) {
    auto found = look();
    if (found || deadline.passed()) return found;
    watch.wait(deadline.left_at_most(poll));
  }
}

}  // namespace vyn::platform
