/*
 * Records sent messages in the `sent` table of a perch directory's history database and reads them
 * back. Writes go through one upsert on the message's key, so repeating a message changes at most
 * the status of its row. Reads share the rows template, which opens the database, steps the query
 * and has read_row build each message. Failures to open, prepare or step come back as Error
 * values.
 */
#include "common/sent_record.h"

#include <system_error>
#include <utility>

#include "common/history.h"
#include "common/perch_files.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// A retry under the same key finds its row and only says what came of it this time; a
// message stored once stays stored, whatever a later retry could not do.
constexpr std::string_view RECORD =
    "INSERT INTO sent (key, to_id, body, created_at, ttl_seconds, reply_to, thread, status) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULLIF(?6, ''), ?7, ?8) ON CONFLICT (key) DO UPDATE SET "
    "status = CASE WHEN status = 'failed' THEN excluded.status ELSE status END";
// Asked by key after the upsert, because SQLite's last_insert_rowid does not change when the
// conflict branch updates an existing row.
constexpr std::string_view ID_OF_KEY = "SELECT id FROM sent WHERE key = ?1";
// read_row takes these columns by position, so their order and its indexes 0 to 8 must change
// together. COALESCE turns the NULL that RECORD stores for an empty reply_to back into an empty
// string.
#define SENT_COLUMNS \
  "SELECT id, key, to_id, body, created_at, ttl_seconds, COALESCE(reply_to, ''), thread, status"
constexpr std::string_view BY_KEY = SENT_COLUMNS " FROM sent WHERE key = ?1";
// An empty string switches its filter off. instr takes `%` and `_` literally, as LIKE would not:
// `50%` finds `50% off` but not `500`.
constexpr std::string_view MATCHING = SENT_COLUMNS
    " FROM sent WHERE (?1 = '' OR to_id = ?1) AND (?2 = '' OR thread = ?2) AND "
    "(?3 = '' OR instr(lower(body), lower(?3)) > 0) AND created_at >= ?4 ORDER BY id";
#undef SENT_COLUMNS

// symlink_status does not follow links, so a link at this path counts as no history, as does a
// path that cannot be examined.
bool has_history(const fs::path& perch_dir) {
  std::error_code ec;
  return fs::symlink_status(history_path(perch_dir), ec).type() == fs::file_type::regular;
}

Result<SentMessage> read_row(const Statement& row) {
  SentMessage sent;
  auto id = row.column_int64(0);
  auto key = row.column_text(1);
  auto to = row.column_text(2);
  auto body = row.column_text(3);
  auto created_at = row.column_int64(4);
  auto ttl = row.column_int64(5);
  auto reply_to = row.column_text(6);
  auto thread = row.column_text(7);
  auto status = row.column_text(8);
  if (!id || !key || !to || !body || !created_at || !ttl || !reply_to || !thread || !status) {
    return std::unexpected(Error::corrupt("a row of the sent record cannot be read"));
  }
  return SentMessage{*id,  std::move(*key),      std::move(*to),     std::move(*body),  *created_at,
                     *ttl, std::move(*reply_to), std::move(*thread), std::move(*status)};
}

// The rows `query` finds in the sent record of an existing history.db (none: none).
template <typename... Values>
Result<std::vector<SentMessage>> rows(const fs::path& perch_dir, std::string_view sql,
                                      const Values&... values) {
  std::vector<SentMessage> found;
  if (!has_history(perch_dir)) return found;
  auto db = open_history(perch_dir);
  if (!db) return std::unexpected(db.error());
  auto query = db->prepare(sql, values...);
  if (!query) return std::unexpected(query.error());
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    // False from step marks the end. An error on the way, or one row that read_row refuses,
    // discards the rows gathered so far.
    if (!*row) return found;
    auto sent = read_row(*query);
    if (!sent) return std::unexpected(sent.error());
    found.push_back(std::move(*sent));
  }
}

}  // namespace

// A retry returns the id of the row first written, whose recipient, body and times stay as they
// were.
Result<std::int64_t> record_sent(const fs::path& perch_dir, const SentMessage& message) {
  auto db = open_history(perch_dir);
  if (!db) return std::unexpected(db.error());
  // The sender's own record: a power loss may take its last rows, never a message.
  (void)db->execute("PRAGMA synchronous = NORMAL");
  auto recorded =
      db->execute(RECORD, message.key, message.to, message.body, message.created_at,
                  message.ttl_seconds, message.reply_to, message.thread, message.status);
  if (!recorded) return std::unexpected(recorded.error());
  auto query = db->prepare(ID_OF_KEY, message.key);
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error::store("the sent record lost its row", 0));
  return query->column_int64(0);
}

Result<void> record_all_sent(const fs::path& perch_dir, std::span<const SentMessage> messages) {
  if (messages.empty()) return {};
  auto db = open_history(perch_dir);
  if (!db) return std::unexpected(db.error());
  (void)db->execute("PRAGMA synchronous = NORMAL");
  auto record = db->prepare(RECORD);
  if (!record) return std::unexpected(record.error());
  return db->write_transaction([&]() -> Result<void> {
    for (const auto& message : messages) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      record->reset();
      auto bound =
          record->bind_all(message.key, message.to, message.body, message.created_at,
                           message.ttl_seconds, message.reply_to, message.thread, message.status);
      if (!bound) return bound;
      if (auto done = record->run(); !done) return done;
    }
    return {};
  });
}

Result<std::optional<SentMessage>> sent_by_key(const fs::path& perch_dir, std::string_view key) {
  auto found = rows(perch_dir, BY_KEY, key);
  if (!found) return std::unexpected(found.error());
  // ON CONFLICT (key) needs a unique key, so there is at most one row and the front is all of it.
  if (found->empty()) return std::optional<SentMessage>{};
  return std::optional<SentMessage>{std::move(found->front())};
}

Result<std::vector<SentMessage>> read_sent(const fs::path& perch_dir, const SentQuery& query) {
  // Unset filters become the values that MATCHING treats as no filter, in the order of ?1 to ?4.
  // Temporaries made here live until rows returns, so they outlast the query that uses them.
  return rows(perch_dir, MATCHING, query.to.value_or(""), query.thread.value_or(""),
              query.grep.value_or(""), query.since.value_or(0));
}

}  // namespace vyn
