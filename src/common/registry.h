// The agent registry: `.registry` in the mailbox root, one row per agent that listens for
// direct delivery over TCP (id, address, pid, started).
//
// A listener writes its own row when it starts and deletes it when it ends; send looks rows
// up and removes a dead listener's; the doctor prunes them. Every call opens
// its own connection (WAL, 5000 ms busy timeout) and closes it before returning; even a
// lookup creates the file and table when missing, but never the directory. Lookups turn every
// failure into nothing; removals return an Error. list_rows, for reports, creates nothing
// and says why it has no rows. None throws.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"

namespace vyn {

Result<Connection> open_registry(const std::filesystem::path& vynery);
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& vynery);
// The row's pid, only when it is an integer in 0..4294967295.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& vynery);
// The row of `id` read once: its address, and its pid when that is valid as lookup_pid has it.
struct ListenerRow {
  std::string address;
  std::optional<std::uint32_t> pid;
};
std::optional<ListenerRow> lookup_listener(std::string_view id,
                                           const std::filesystem::path& vynery);
Result<void> remove_agent(std::string_view id, const std::filesystem::path& vynery);
// Writes the row of a listener for `id`, replacing an older row for the same id.
Result<void> register_listener(std::string_view id, std::string_view address, std::uint32_t pid,
                               std::string_view started, const std::filesystem::path& vynery);
// Deletes the row of `id` only while it still names `pid`: a listener that ends removes its
// own row, never one a newer listener for the same id wrote.
Result<void> remove_listener(std::string_view id, std::uint32_t pid,
                             const std::filesystem::path& vynery);
// Deletes, one by one, every row whose pid is not alive; unreadable rows stay.
Result<void> prune_dead(const std::filesystem::path& vynery);

// One readable row of the registry.
struct AgentRow {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
};

// Deletes, one by one, every readable row for which `is_stale` is true, each only while it
// still names the pid it was read with (a listener that registered meanwhile keeps its new
// row). All rows are read before any is deleted; the first failing delete ends it.
Result<void> prune_where(const std::filesystem::path& vynery,
                         const std::function<bool(const AgentRow&)>& is_stale);

// Where the registry of the mailbox root `vynery` lies: `.registry` in it.
std::filesystem::path registry_path(const std::filesystem::path& vynery);

// The rows of a registry, and what was there to read them from.
struct RegistryRows {
  enum class Source {
    Table,    // the `agents` table
    NoFile,   // nothing at `.registry` (or its metadata cannot be read)
    NoTable,  // a database without an `agents` table
  };
  Source source = Source::Table;
  std::vector<AgentRow> rows;  // empty unless source is Table
};

// Every row as (id, address, pid), in SQLite's order, through a plain open: no pragma, no table,
// and no file is created. Rows whose values are of the wrong type, or whose pid lies outside
// 0..4294967295, are skipped. Fails with ErrorCode::Io when SQLite cannot open the file, and
// ErrorCode::Store when it cannot read it (locked past the busy timeout, not a database, ...).
Result<RegistryRows> list_rows(const std::filesystem::path& vynery);

}  // namespace vyn
