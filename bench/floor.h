// The floors the benchmarks compare vyn against: minimal code that makes only the calls one
// operation must make, written directly against SQLite's C API and POSIX sockets.
#pragma once

#include <cstdint>
#include <string>

namespace vyn::bench {

// One spool append to an offline perch: the registry lookup (open with busy timeout,
// journal_mode, busy_timeout, CREATE TABLE IF NOT EXISTS, SELECT, close) and the spool append
// (open, journal_mode, busy_timeout, CREATE TABLE IF NOT EXISTS, the two ALTERs, INSERT, the
// marker file, close).
void floor_spool_send(const std::string& vynery, const std::string& perch,
                      const std::string& target, const std::string& body);

// One direct delivery: the registry lookup, then connect, write one frame, end the sending
// side, wait (up to 2 s) for the listener to end the connection, close.
void floor_direct_send(const std::string& vynery, const std::string& target,
                       const std::string& body);

// One pending count as list makes it: 0 for a perch without `spool.db` (one stat, nothing
// opened or created), else open with its pragmas and migrations, COUNT, close.
std::int64_t floor_pending_count(const std::string& perch);

}  // namespace vyn::bench
