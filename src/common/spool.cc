#include "common/spool.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "common/perch_path.h"
#include "platform/file_io.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CREATE_MESSAGES =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Spools made before these columns existed gain them here; on newer spools both fail
// harmlessly because the columns are already there.
constexpr std::string_view ADD_DELIVERED =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view ADD_DEFERRED =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

constexpr std::string_view INSERT_MESSAGE =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view COUNT_PENDING =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view COUNT_ALL = "SELECT COUNT(*) FROM messages";
constexpr std::string_view SUM_LENGTHS = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

StoreError io_error(std::string message) {
  return StoreError{StoreError::Kind::Io, 0, std::move(message)};
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

StoreResult<void> ensure_directory(const fs::path& dir) {
  if (exists_at(dir)) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  return {};
}

// Runs a query whose first row's first column is an integer.
StoreResult<std::int64_t> query_int64(Connection& db, std::string_view sql,
                                      std::optional<std::int64_t> param = std::nullopt) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (param) {
    if (auto bound = statement->bind(1, *param); !bound) return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError{StoreError::Kind::Sqlite, 0, "query returned no rows"});
  return statement->column_int64(0);
}

StoreResult<std::int64_t> current_time() {
  auto now = now_secs();
  if (!now) return std::unexpected(io_error(now.error()));
  return *now;
}

void write_marker(const fs::path& perch_dir) {
  std::error_code ec;
  if (!exists_at(perch_dir)) fs::create_directories(perch_dir, ec);
  // Never through a link: a `.has-messages` linked elsewhere would truncate that file.
  platform::write_file_no_follow(perch_dir / ".has-messages", "");
}

// Only a path the file system reports as not there counts as absent; a spool whose metadata
// cannot be read is still opened, so that its failure is reported rather than read as empty.
bool spool_is_absent(const fs::path& perch_dir) {
  std::error_code ec;
  return fs::status(perch_dir / "spool.db", ec).type() == fs::file_type::not_found;
}

StoreResult<fs::path> resolve(std::string_view id) {
  auto dir = perch_dir(id);
  if (!dir) return std::unexpected(io_error("not a valid perch id: \"" + std::string(id) + "\""));
  return *dir;
}

}  // namespace

std::expected<std::int64_t, std::string> now_secs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(std::string("System clock before UNIX epoch"));
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

StoreResult<Connection> open_spool(const fs::path& perch_dir) {
  if (auto made = ensure_directory(perch_dir); !made) return std::unexpected(made.error());
  auto db = Connection::open(perch_dir / "spool.db");
  if (!db) return std::unexpected(db.error());
  for (std::string_view step : {std::string_view("PRAGMA journal_mode = WAL"),
                                std::string_view("PRAGMA busy_timeout = 5000"), CREATE_MESSAGES}) {
    if (auto done = db->execute(step); !done) return std::unexpected(done.error());
  }
  (void)db->execute(ADD_DELIVERED);
  (void)db->execute(ADD_DEFERRED);
  return db;
}

StoreResult<void> enqueue_at(const fs::path& perch_dir, std::string_view from_id,
                             std::string_view body) {
  auto db = open_spool(perch_dir);
  if (!db) return std::unexpected(db.error());
  auto now = current_time();
  if (!now) return std::unexpected(now.error());
  auto insert = db->prepare(INSERT_MESSAGE);
  if (!insert) return std::unexpected(insert.error());
  for (auto bound : {insert->bind(1, from_id), insert->bind(2, body), insert->bind(3, *now),
                     insert->bind(4, std::int64_t{0})}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = insert->step(); !done) return std::unexpected(done.error());
  write_marker(perch_dir);
  return {};
}

StoreResult<std::int64_t> pending_count_at(const fs::path& perch_dir) {
  auto db = open_spool(perch_dir);
  if (!db) return std::unexpected(db.error());
  auto now = current_time();
  if (!now) return std::unexpected(now.error());
  return query_int64(*db, COUNT_PENDING, *now);
}

StoreResult<SpoolStats> spool_stats_at(const fs::path& perch_dir) {
  auto db = open_spool(perch_dir);
  if (!db) return std::unexpected(db.error());
  auto messages = query_int64(*db, COUNT_ALL);
  if (!messages) return std::unexpected(messages.error());
  auto length = query_int64(*db, SUM_LENGTHS);
  if (!length) return std::unexpected(length.error());
  return SpoolStats{*messages, *length};
}

StoreResult<std::int64_t> pending_count_if_present(const fs::path& perch_dir) {
  if (spool_is_absent(perch_dir)) return 0;
  return pending_count_at(perch_dir);
}

StoreResult<SpoolStats> spool_stats_if_present(const fs::path& perch_dir) {
  if (spool_is_absent(perch_dir)) return SpoolStats{};
  return spool_stats_at(perch_dir);
}

StoreResult<void> enqueue(std::string_view id, std::string_view from_id, std::string_view body) {
  auto dir = resolve(id);
  if (!dir) return std::unexpected(dir.error());
  return enqueue_at(*dir, from_id, body);
}

StoreResult<std::int64_t> pending_count(std::string_view id) {
  auto dir = resolve(id);
  if (!dir) return std::unexpected(dir.error());
  return pending_count_at(*dir);
}

StoreResult<SpoolStats> spool_stats(std::string_view id) {
  auto dir = resolve(id);
  if (!dir) return std::unexpected(dir.error());
  return spool_stats_at(*dir);
}

}  // namespace vyn
