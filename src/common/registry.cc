#include "common/registry.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>
#include <vector>

#include "common/types.h"
#include "platform/process.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CREATE_AGENTS =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// A row stands for a process alive now, and a power loss ends every one of them: a commit
// need not reach the disk before it returns, only stay whole (WAL keeps it so).
constexpr std::string_view PRAGMA_NO_WAIT_FOR_DISK = "PRAGMA synchronous = NORMAL";

// The mark of a registry built with its table (open_store): "vyR" and the schema's version.
constexpr std::int32_t REGISTRY_SCHEMA_MARK = 0x76795201;

constexpr std::string_view SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_PID = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_LISTENER = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view SELECT_ALL = "SELECT id, pid FROM agents";
constexpr std::string_view DELETE_AGENT = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view DELETE_LISTENER = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr std::string_view UPSERT_LISTENER =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view SELECT_ROWS = "SELECT id, address, pid FROM agents";
// Table names are matched without regard to case, as SQLite itself does.
constexpr std::string_view FIND_AGENTS_TABLE =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'agents' COLLATE NOCASE";

std::optional<std::uint32_t> as_pid(const Result<std::int64_t>& value) {
  if (!value || *value < 0 || *value > std::int64_t{MAX_PID}) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Opens the registry and positions a by-id query on its first row; nothing when anything
// fails or there is no row.
std::optional<std::pair<Connection, Statement>> first_row_for(std::string_view sql,
                                                              std::string_view id,
                                                              const fs::path& vynery) {
  auto db = open_registry(vynery);
  if (!db) return std::nullopt;
  auto query = db->prepare(sql, id);
  if (!query) return std::nullopt;
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  // The statement must be finalized before its connection closes: members are destroyed in
  // reverse order, so the pair keeps the connection first.
  return std::pair<Connection, Statement>(std::move(*db), std::move(*query));
}

// Every (id, pid) row that reads as text and a 32-bit pid. Rows that do not are skipped;
// a failure while stepping ends the reading quietly with what was read so far: pruning is a
// clean-up, and the rows it did not reach wait for the next one.
std::vector<std::pair<std::string, std::uint32_t>> read_rows(Statement& query) {
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  for (;;) {
    auto row = query.step();
    if (!row || !*row) break;
    auto id = query.column_text(0);
    auto pid = as_pid(query.column_int64(1));
    if (id && pid) rows.emplace_back(std::move(*id), *pid);
  }
  return rows;
}

// The ids of the readable rows whose process is gone, in the order SQLite gives them. The
// query is finalized when this returns, before anything is deleted.
Result<std::vector<std::string>> dead_agents(Statement query) {
  std::vector<std::string> dead;
  for (auto& [id, pid] : read_rows(query)) {
    if (!pid_alive(pid)) dead.push_back(std::move(id));
  }
  return dead;
}

// Deletes the rows one by one; the first failing delete ends it, and the rows deleted before
// it stay deleted.
Result<void> delete_agents(Connection& db, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto removed = db.execute(DELETE_AGENT, id); !removed) return removed;
  }
  return {};
}

// Whether a failed SELECT failed only because there is no `agents` table. Only SQLite's
// generic error can mean that; a lock or a damaged file is never taken for a missing table,
// and is not waited for a second time.
bool lacks_agents_table(Connection& db, const Error& failure) {
  if (failure.code != ErrorCode::Store || (failure.store_code & 0xff) != SQLITE_ERROR) {
    return false;
  }
  auto query = db.prepare(FIND_AGENTS_TABLE);
  if (!query) return false;
  auto found = query->step();
  return found && !*found;
}

std::optional<AgentRow> read_agent_row(const Statement& query) {
  auto id = query.column_text(0);
  auto address = query.column_text(1);
  auto pid = as_pid(query.column_int64(2));
  if (!id || !address || !pid) return std::nullopt;
  return AgentRow{std::move(*id), std::move(*address), *pid};
}

}  // namespace

Result<Connection> open_registry(const fs::path& vynery) {
  auto db = Connection::open_store(registry_path(vynery), REGISTRY_SCHEMA_MARK,
                                   [](Connection& db) { return db.execute(CREATE_AGENTS); });
  if (!db) return db;
  // A setting of the connection, not of the file: every open makes it.
  if (auto relaxed = db->execute(PRAGMA_NO_WAIT_FOR_DISK); !relaxed) {
    return std::unexpected(relaxed.error());
  }
  return db;
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& vynery) {
  auto found = first_row_for(SELECT_ADDRESS, id, vynery);
  if (!found) return std::nullopt;
  auto address = found->second.column_text(0);
  if (!address) return std::nullopt;
  return std::move(*address);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& vynery) {
  auto found = first_row_for(SELECT_PID, id, vynery);
  if (!found) return std::nullopt;
  return as_pid(found->second.column_int64(0));
}

std::optional<ListenerRow> lookup_listener(std::string_view id, const fs::path& vynery) {
  auto found = first_row_for(SELECT_LISTENER, id, vynery);
  if (!found) return std::nullopt;
  auto address = found->second.column_text(0);
  if (!address) return std::nullopt;
  return ListenerRow{std::move(*address), as_pid(found->second.column_int64(1))};
}

Result<void> remove_agent(std::string_view id, const fs::path& vynery) {
  return and_then(open_registry(vynery),
                  [&](Connection db) { return db.execute(DELETE_AGENT, id); });
}

Result<void> register_listener(std::string_view id, std::string_view address, std::uint32_t pid,
                               std::string_view started, const fs::path& vynery) {
  return and_then(open_registry(vynery), [&](Connection db) {
    return db.execute(UPSERT_LISTENER, id, address, std::int64_t{pid}, started);
  });
}

Result<void> remove_listener(std::string_view id, std::uint32_t pid, const fs::path& vynery) {
  return and_then(open_registry(vynery), [&](Connection db) {
    return db.execute(DELETE_LISTENER, id, std::int64_t{pid});
  });
}

Result<void> prune_dead(const fs::path& vynery) {
  return and_then(open_registry(vynery), [](Connection db) {
    auto dead = and_then(db.prepare(SELECT_ALL), dead_agents);
    return and_then(std::move(dead),
                    [&](const std::vector<std::string>& ids) { return delete_agents(db, ids); });
  });
}

fs::path registry_path(const fs::path& vynery) { return vynery / ".registry"; }

Result<RegistryRows> list_rows(const fs::path& vynery) {
  using Source = RegistryRows::Source;
  const fs::path file = registry_path(vynery);
  std::error_code ec;
  auto metadata = fs::status(file, ec);
  if (ec || !fs::exists(metadata)) return RegistryRows{Source::NoFile, {}};
  auto db = Connection::open(file);
  if (!db) return std::unexpected(Error{ErrorCode::Io, db.error().message, db.error().store_code});
  auto query = db->prepare(SELECT_ROWS);
  if (!query) {
    if (lacks_agents_table(*db, query.error())) return RegistryRows{Source::NoTable, {}};
    return std::unexpected(query.error());
  }
  RegistryRows read;
  for (;;) {
    auto more = query->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return read;
    if (auto row = read_agent_row(*query)) read.rows.push_back(std::move(*row));
  }
}

Result<void> prune_where(const fs::path& vynery,
                         const std::function<bool(const AgentRow&)>& is_stale) {
  return and_then(open_registry(vynery), [&](Connection db) -> Result<void> {
    std::vector<AgentRow> stale;
    {
      auto query = db.prepare(SELECT_ROWS);
      if (!query) return std::unexpected(query.error());
      for (;;) {
        auto row = query->step();
        if (!row || !*row) break;
        auto agent = read_agent_row(*query);
        if (agent && is_stale(*agent)) stale.push_back(std::move(*agent));
      }
    }
    for (const auto& row : stale) {
      if (auto removed = db.execute(DELETE_LISTENER, row.id, std::int64_t{row.pid}); !removed) {
        return removed;
      }
    }
    return {};
  });
}

}  // namespace vyn
