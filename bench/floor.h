// The floors the benchmarks compare vyn against: minimal code that makes only the calls one
// operation must make, written directly against SQLite's C API and POSIX sockets.
#pragma once

#include <cstdint>
#include <string>

namespace vyn::bench {

// The floors up to the first round of speed work copied vyn's own pattern (every open runs
// the pragmas and the schema statements and the WAL is checkpointed and deleted at close):
// floor_spool_send and the first floor_pending_count below. The floors after it are the
// cheapest way to give the same guarantee: *_best.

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

// One spool append at the least cost that still syncs it: open the existing spool, keep its
// WAL (no checkpoint at close, the files stay), one INSERT committed with a sync, close.
void floor_spool_send_best(const std::string& perch, const std::string& body);

// One claim as a receiver needs it: open the existing spool (WAL kept, synchronous=NORMAL, so
// the claim's commit does not sync), mark the oldest pending row delivered and return it.
// False when none was pending.
bool floor_claim_best(const std::string& perch);

// What list needs per perch at the least: read `info.json` whole, and count the pending rows
// of a spool that exists on a read-only connection (no pragmas, no schema statements).
std::int64_t floor_list_entry_best(const std::string& perch);

// The least any reader of a perch's state can do: read `info.json` whole and the first 100
// bytes (SQLite's header) of a spool that exists. What list and the doctor are judged against.
std::int64_t floor_list_entry_header(const std::string& perch);

// The physical limit of a durable write: one byte written to `file` and one fdatasync.
void floor_one_sync(const std::string& file);

}  // namespace vyn::bench
