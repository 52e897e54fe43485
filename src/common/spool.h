// The spool: an SQLite queue of messages waiting for one agent, `spool.db` in its perch.
//
// Send appends to it when a message cannot be delivered directly; list counts what is
// still pending; the doctor measures it. vyn never marks a message delivered or removes
// one. Every call opens its own connection (WAL, 5000 ms busy timeout) and closes it before
// returning, and creates the perch directory and the database when they are missing. Any
// number of processes may use one spool at once. Every operation returns its result or a
// StoreError; none throws.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/db.h"

namespace vyn {

struct SpoolStats {
  std::int64_t messages = 0;     // rows of every kind
  std::int64_t body_length = 0;  // characters (not bytes) of all bodies
};

// Seconds since the Unix epoch; fails with "System clock before UNIX epoch".
std::expected<std::int64_t, std::string> now_secs();

// Directory-level operations: take the perch directory.
StoreResult<Connection> open_spool(const std::filesystem::path& perch_dir);
StoreResult<void> enqueue_at(const std::filesystem::path& perch_dir, std::string_view from_id,
                             std::string_view body);
StoreResult<std::int64_t> pending_count_at(const std::filesystem::path& perch_dir);
StoreResult<SpoolStats> spool_stats_at(const std::filesystem::path& perch_dir);

// Read-side counterparts for reports about a perch found on disk: a perch without `spool.db`
// has nothing queued, so they answer 0 (or empty stats) and create nothing. An existing spool
// is opened as above; a spool that cannot be read is the StoreError.
StoreResult<std::int64_t> pending_count_if_present(const std::filesystem::path& perch_dir);
StoreResult<SpoolStats> spool_stats_if_present(const std::filesystem::path& perch_dir);

// Id-level entry points: resolve the perch with perch_dir(id) and call the above. An invalid
// id fails at once and touches nothing.
StoreResult<void> enqueue(std::string_view id, std::string_view from_id, std::string_view body);
StoreResult<std::int64_t> pending_count(std::string_view id);
StoreResult<SpoolStats> spool_stats(std::string_view id);

}  // namespace vyn
