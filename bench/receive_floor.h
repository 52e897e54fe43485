// The floors the receiving benchmarks compare a listener against: the bare calls a receiver
// must make, written directly against SQLite's C API, POSIX sockets and inotify, with the
// spool's own statements and settings (WAL, 5000 ms busy timeout).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vyn::bench {

// One connection to a perch's spool.db, opened as the spool opens it, with the append and
// the claim prepared once and reset after each use.
class BareSpool {
 public:
  explicit BareSpool(const std::string& perch);
  ~BareSpool();
  BareSpool(const BareSpool&) = delete;
  BareSpool& operator=(const BareSpool&) = delete;

  // INSERT of one message, then the `.has-messages` marker.
  void append(const std::string& from, const std::string& body);
  // The claim statement (UPDATE … RETURNING) once: the body taken, or nothing.
  std::optional<std::string> claim();

 private:
  std::string perch_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* claim_ = nullptr;
  std::int64_t last_taken_ = 0;  // claims start above it, as the listener's do
};

// Fills a perch's spool with `count` pending messages "m0", "m1", ... in one transaction
// (set-up for the drain benchmarks, not timed).
void fill_spool(const std::string& perch, int count);

// One append as a sender that found the agent offline makes it: open the spool with its
// pragmas and migrations, INSERT, the marker file, close.
void floor_spool_append(const std::string& perch, const std::string& body);

// Claims every pending message of `perch` on one connection, one statement per message;
// returns how many.
int floor_drain(const std::string& perch);

// A bare listener on 127.0.0.1 served by one thread: accept, read one frame, append it to
// the perch's spool, end the connection once the sender ended its side, claim it and hand
// its body to `shown`.
class BareReceiver {
 public:
  BareReceiver(const std::string& perch, std::function<void(const std::string&)> shown);
  ~BareReceiver();
  int port() const { return port_; }

 private:
  void serve();
  BareSpool spool_;
  std::function<void(const std::string&)> shown_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A bare spool watcher: inotify on the perch directory; at each change it claims every
// pending message and hands its body to `shown`.
class BareWatcher {
 public:
  BareWatcher(const std::string& perch, std::function<void(const std::string&)> shown);
  ~BareWatcher();

 private:
  void watch();
  BareSpool spool_;
  std::function<void(const std::string&)> shown_;
  int inotify_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vyn::bench
