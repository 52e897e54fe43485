#include "common/history.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/perch_files.h"
#include "common/spool.h"
#include "platform/file_io.h"
#include "platform/file_mode.h"
#include "platform/paths.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// The archive keeps each message once: a spool id with the time it was stored names one spool
// row, even in a spool made again from nothing.
constexpr std::string_view CREATE_ARCHIVE =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            spool_id INTEGER NOT NULL,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            UNIQUE (spool_id, created_at)\n"
    "        )";
// The bodies' index: trigrams, so that any piece of three characters or more is found
// through it, whatever the language, without its case.
constexpr std::string_view CREATE_INDEX_PARTS[] = {
    "CREATE INDEX IF NOT EXISTS messages_by_time ON messages (created_at)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_text USING fts5(body, content='messages', "
    "content_rowid='id', tokenize='trigram')",
    "CREATE TRIGGER IF NOT EXISTS messages_text_add AFTER INSERT ON messages BEGIN "
    "INSERT INTO messages_text (rowid, body) VALUES (new.id, new.body); END",
    "CREATE TRIGGER IF NOT EXISTS messages_text_drop AFTER DELETE ON messages BEGIN "
    "INSERT INTO messages_text (messages_text, rowid, body) VALUES ('delete', old.id, old.body); "
    "END",
};

// The mark of an archive built with everything above (open_store): "vyH" and the schema's
// version.
constexpr std::int32_t ARCHIVE_SCHEMA_MARK = 0x76794801;

// The delivered rows that leave the spool: stored before ?1, or older than the ?2 newest
// delivered ones.
#define MOVABLE_ROWS(spool)                                                    \
  "delivered = 1 AND (created_at < ?1 OR id < COALESCE((SELECT id FROM " spool \
  " WHERE delivered = 1 ORDER BY id DESC LIMIT 1 OFFSET ?2 - 1), 0))"

// On a connection to the spool alone.
// ?3 rows at least, or one past the window: with ?3 = 1, whether any row can move.
constexpr std::string_view ENOUGH_MOVABLE =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 1 AND created_at < ?1) OR "
    "EXISTS (SELECT 1 FROM messages WHERE delivered = 1 ORDER BY id DESC LIMIT 1 "
    "OFFSET ?2 + ?3 - 1)";
// On the archive's connection, with the spool attached as `spool`.
constexpr std::string_view COPY_MOVABLE =
    "INSERT OR IGNORE INTO main.messages (spool_id, from_id, body, created_at) "
    "SELECT id, from_id, body, created_at FROM spool.messages WHERE " MOVABLE_ROWS(
        "spool.messages") " ORDER BY id";
// Only rows the archive holds leave the spool, and only delivered ones.
constexpr std::string_view DROP_ARCHIVED =
    "DELETE FROM spool.messages WHERE delivered = 1 AND EXISTS (SELECT 1 FROM main.messages "
    "AS kept WHERE kept.spool_id = spool.messages.id "
    "AND kept.created_at = spool.messages.created_at)";
constexpr std::string_view PRUNE = "DELETE FROM main.messages WHERE created_at < ?1";

#undef MOVABLE_ROWS

// ?1 filters by sender when not 0, ?2 the sender, ?3 the earliest time, ?4 the newest how
// many (-1: all); ?5 the LIKE pattern of the matching forms.
#define ROW_FILTER "(?1 = 0 OR from_id = ?2) AND created_at >= ?3"
constexpr std::string_view ARCHIVED =
    "SELECT spool_id, from_id, body, created_at FROM messages WHERE " ROW_FILTER
    " ORDER BY spool_id DESC LIMIT ?4";
// The trigram index serves LIKE only without an ESCAPE clause: a text that holds none of
// LIKE's own characters is looked up through it, any other one is matched row by row.
constexpr std::string_view ARCHIVED_MATCHING =
    "SELECT spool_id, from_id, body, created_at FROM messages WHERE " ROW_FILTER
    " AND id IN (SELECT rowid FROM messages_text WHERE body LIKE ?5) "
    "ORDER BY spool_id DESC LIMIT ?4";
constexpr std::string_view ARCHIVED_MATCHING_ESCAPED =
    "SELECT spool_id, from_id, body, created_at FROM messages WHERE " ROW_FILTER
    " AND id IN (SELECT rowid FROM messages_text WHERE body LIKE ?5 ESCAPE '\\') "
    "ORDER BY spool_id DESC LIMIT ?4";
// The matches among the newest ?6 rows only, newest first: for a text found in many
// messages, the newest ?4 of them are among the newest rows, which a walk down the archive in
// order finds sooner than a look-up of every match through the index would.
#define RECENT_ROWS                                                                   \
  "SELECT spool_id, from_id, body, created_at FROM (SELECT spool_id, from_id, body, " \
  "created_at FROM messages WHERE " ROW_FILTER                                        \
  " ORDER BY spool_id DESC LIMIT ?6) WHERE body LIKE ?5"
constexpr std::string_view RECENT_MATCHING = RECENT_ROWS " ORDER BY spool_id DESC LIMIT ?4";
constexpr std::string_view RECENT_MATCHING_ESCAPED =
    RECENT_ROWS " ESCAPE '\\' ORDER BY spool_id DESC LIMIT ?4";
#undef RECENT_ROWS
constexpr std::string_view SPOOLED =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 1 AND " ROW_FILTER
    " ORDER BY id DESC LIMIT ?4";
constexpr std::string_view SPOOLED_MATCHING =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 1 AND " ROW_FILTER
    " AND body LIKE ?5 ORDER BY id DESC LIMIT ?4";
constexpr std::string_view SPOOLED_MATCHING_ESCAPED =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 1 AND " ROW_FILTER
    " AND body LIKE ?5 ESCAPE '\\' ORDER BY id DESC LIMIT ?4";
#undef ROW_FILTER

constexpr std::size_t SETTINGS_LIMIT = 1 << 20;

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

Result<void> build_archive(Connection& db) {
  if (auto made = db.execute(CREATE_ARCHIVE); !made) return made;
  for (std::string_view part : CREATE_INDEX_PARTS) {
    if (auto made = db.execute(part); !made) return made;
  }
  return {};
}

Result<Connection> open_archive(const fs::path& perch_dir) {
  return Connection::open_store(history_path(perch_dir), ARCHIVE_SCHEMA_MARK, build_archive);
}

template <typename... Values>
Result<bool> query_bool(Connection& db, std::string_view sql, const Values&... values) {
  return and_then(db.prepare(sql, values...), [](Statement query) -> Result<bool> {
    auto row = query.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto value = query.column_int64(0);
    if (!value) return std::unexpected(value.error());
    return *value != 0;
  });
}

// Runs the statements of one move, inside the caller's transaction.
Result<std::int64_t> move_rows(Connection& db, std::int64_t now, std::int64_t recent_since,
                               std::int64_t oldest_kept) {
  if (auto copied = db.execute(COPY_MOVABLE, recent_since, RECENT_KEPT); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto dropped = db.execute(DROP_ARCHIVED); !dropped) return std::unexpected(dropped.error());
  const std::int64_t moved = db.changes();
  if (auto pruned = db.execute(PRUNE, oldest_kept); !pruned) return std::unexpected(pruned.error());
  if (auto forgotten = forget_old_keys(db, now); !forgotten) {
    return std::unexpected(forgotten.error());
  }
  return moved;
}

// The statements that find a text: one form for a text LIKE reads as it is, one with an
// ESCAPE clause for a text that holds LIKE's own characters.
struct Matching {
  std::string_view plain;
  std::string_view escaped;
};
constexpr Matching ARCHIVE_MATCHING{ARCHIVED_MATCHING, ARCHIVED_MATCHING_ESCAPED};
constexpr Matching SPOOL_MATCHING{SPOOLED_MATCHING, SPOOLED_MATCHING_ESCAPED};

bool needs_escape(std::string_view text) {
  return text.find_first_of("%_\\") != std::string_view::npos;
}

std::string like_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// How many of the newest archived rows a search with a limit walks before it turns to the
// index: enough for a text found in one message of a hundred or so.
constexpr std::int64_t RECENT_ROWS_PER_MATCH = 100;
constexpr std::int64_t RECENT_ROWS_LEAST = 2000;

// Runs `statement` with the query's values bound and appends its rows to `out`.
Result<void> collect_rows(Result<Statement> statement, const HistoryQuery& query,
                          std::vector<Message>& out, std::int64_t recent_rows = 0) {
  if (!statement) return std::unexpected(statement.error());
  auto bound = statement->bind_all(std::int64_t{query.from ? 1 : 0}, query.from.value_or(""),
                                   query.since.value_or(0), query.limit.value_or(-1));
  if (bound && query.grep) bound = statement->bind(5, like_pattern(*query.grep));
  if (bound && recent_rows > 0) bound = statement->bind(6, recent_rows);
  if (!bound) return std::unexpected(bound.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto id = statement->column_int64(0);
    auto from = statement->column_text(1);
    auto body = statement->column_text(2);
    auto created_at = statement->column_int64(3);
    if (!id || !from || !body || !created_at) {
      return std::unexpected(!id     ? id.error()
                             : !from ? from.error()
                             : !body ? body.error()
                                     : created_at.error());
    }
    out.push_back(Message{*id, std::move(*from), std::move(*body), *created_at});
  }
}

Result<void> collect(Connection& db, std::string_view plain, const Matching& matching,
                     const HistoryQuery& query, std::vector<Message>& out) {
  return collect_rows(!query.grep                 ? db.prepare(plain)
                      : needs_escape(*query.grep) ? db.prepare(matching.escaped)
                                                  : db.prepare(matching.plain),
                      query, out);
}

// SQLite's own LIKE ignores the case of ASCII letters only, the index's trigrams that of
// every letter: the two agree on a text of ASCII alone.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The archive's matches: for a search with a limit, first among the newest rows, and through
// the index only when those hold fewer matches than the limit.
Result<void> collect_archived(Connection& db, const HistoryQuery& query,
                              std::vector<Message>& out) {
  if (query.grep && query.limit && *query.limit > 0 && is_ascii(*query.grep)) {
    const std::int64_t recent_rows =
        std::max(RECENT_ROWS_LEAST, *query.limit * RECENT_ROWS_PER_MATCH);
    std::vector<Message> recent;
    auto read = collect_rows(
        db.prepare(needs_escape(*query.grep) ? RECENT_MATCHING_ESCAPED : RECENT_MATCHING), query,
        recent, recent_rows);
    if (!read) return read;
    if (static_cast<std::int64_t>(recent.size()) == *query.limit) {
      std::move(recent.begin(), recent.end(), std::back_inserter(out));
      return {};
    }
  }
  return collect(db, ARCHIVED, ARCHIVE_MATCHING, query, out);
}

}  // namespace

std::chrono::seconds retention_setting(const Home& home) {
  auto text = platform::read_regular_file(home.settings, SETTINGS_LIMIT);
  if (!text) return DEFAULT_RETENTION;
  auto root = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return DEFAULT_RETENTION;
  auto history = root.find("history");
  if (history == root.end() || !history->is_object()) return DEFAULT_RETENTION;
  auto days = history->find("retention_days");
  if (days == history->end() || !days->is_number_integer()) return DEFAULT_RETENTION;
  auto count = days->get<std::int64_t>();
  if (count < 1 || count > MAX_RETENTION_DAYS) return DEFAULT_RETENTION;
  return std::chrono::days(count);
}

Result<std::int64_t> archive_delivered(const fs::path& perch_dir, std::int64_t now,
                                       std::chrono::seconds retention, std::int64_t at_least) {
  if (!is_plain_file(spool_path(perch_dir))) return 0;
  const std::int64_t recent_since = now - RECENT_WINDOW.count();
  auto spool_name = platform::path_text(spool_path(perch_dir));
  if (!spool_name) return std::unexpected(Error::io("the perch's path is not valid Unicode"));
  // A look first, on the spool alone, so that a spool with nothing to move costs no archive.
  {
    auto spool = Connection::open(spool_path(perch_dir));
    if (!spool) return std::unexpected(spool.error());
    auto enough = query_bool(*spool, ENOUGH_MOVABLE, recent_since, RECENT_KEPT,
                             std::max<std::int64_t>(at_least, 1));
    if (!enough) return std::unexpected(enough.error());
    if (!*enough) return 0;
  }
  auto db = open_archive(perch_dir);
  if (!db) return std::unexpected(db.error());
  if (auto attached = db->execute("ATTACH DATABASE ?1 AS spool", *spool_name); !attached) {
    return std::unexpected(attached.error());
  }
  return db->write_transaction(
      [&] { return move_rows(*db, now, recent_since, now - retention.count()); });
}

Result<std::vector<Message>> read_history(const fs::path& perch_dir, const HistoryQuery& query) {
  std::vector<Message> found;
  if (is_plain_file(history_path(perch_dir))) {
    auto archive = open_archive(perch_dir);
    if (!archive) return std::unexpected(archive.error());
    if (auto read = collect_archived(*archive, query, found); !read) {
      return std::unexpected(read.error());
    }
  }
  if (is_plain_file(spool_path(perch_dir))) {
    auto spool = Connection::open(spool_path(perch_dir));
    if (!spool) return std::unexpected(spool.error());
    if (auto read = collect(*spool, SPOOLED, SPOOL_MATCHING, query, found); !read) {
      return std::unexpected(read.error());
    }
  }
  // A row caught between the two files' commits is in both: it is shown once.
  std::map<std::pair<std::int64_t, std::int64_t>, Message> ordered;
  for (auto& message : found) {
    auto key = std::make_pair(message.id, message.created_at);
    ordered.try_emplace(key, std::move(message));
  }
  std::vector<Message> messages;
  for (auto& [key, message] : ordered) messages.push_back(std::move(message));
  if (query.limit && static_cast<std::int64_t>(messages.size()) > *query.limit) {
    messages.erase(messages.begin(), messages.end() - *query.limit);
  }
  return messages;
}

}  // namespace vyn

namespace vyn {
namespace {

constexpr std::string_view CREATE_UNDELIVERED =
    "CREATE TABLE IF NOT EXISTS main.undelivered (message_id INTEGER PRIMARY KEY)";
constexpr std::string_view COPY_PENDING =
    "INSERT OR IGNORE INTO main.messages (spool_id, from_id, body, created_at) "
    "SELECT id, from_id, body, created_at FROM spool.messages WHERE delivered = 0 ORDER BY id";
#define ARCHIVED_PENDING                                                          \
  "FROM main.messages AS kept JOIN spool.messages AS pending ON kept.spool_id = " \
  "pending.id AND kept.created_at = pending.created_at WHERE pending.delivered = 0"
constexpr std::string_view MARK_UNDELIVERED =
    "INSERT OR IGNORE INTO main.undelivered (message_id) SELECT kept.id " ARCHIVED_PENDING;
#undef ARCHIVED_PENDING
constexpr std::string_view DROP_UNDELIVERED_ROWS =
    "DELETE FROM messages WHERE id IN (SELECT message_id FROM undelivered)";
constexpr std::string_view FORGET_UNDELIVERED = "DELETE FROM undelivered";

}  // namespace

Result<std::int64_t> archive_undelivered(const fs::path& perch_dir) {
  if (!is_plain_file(spool_path(perch_dir))) return 0;
  auto spool_name = platform::path_text(spool_path(perch_dir));
  if (!spool_name) return std::unexpected(Error::io("the perch's path is not valid Unicode"));
  auto db = open_archive(perch_dir);
  if (!db) return std::unexpected(db.error());
  if (auto made = db->execute(CREATE_UNDELIVERED); !made) return std::unexpected(made.error());
  if (auto attached = db->execute("ATTACH DATABASE ?1 AS spool", *spool_name); !attached) {
    return std::unexpected(attached.error());
  }
  return db->write_transaction([&]() -> Result<std::int64_t> {
    for (std::string_view step : {COPY_PENDING, MARK_UNDELIVERED}) {
      if (auto done = db->execute(step); !done) return std::unexpected(done.error());
    }
    auto count = db->prepare("SELECT count(*) FROM main.undelivered");
    if (!count) return std::unexpected(count.error());
    if (auto row = count->step(); !row) return std::unexpected(row.error());
    return count->column_int64(0);
  });
}

Result<void> drop_undelivered(const fs::path& perch_dir) {
  if (!is_plain_file(history_path(perch_dir))) return {};
  auto db = open_archive(perch_dir);
  if (!db) return std::unexpected(db.error());
  if (auto made = db->execute(CREATE_UNDELIVERED); !made) return made;
  return db->write_transaction([&]() -> Result<void> {
    for (std::string_view step : {DROP_UNDELIVERED_ROWS, FORGET_UNDELIVERED}) {
      if (auto done = db->execute(step); !done) return done;
    }
    return {};
  });
}

Result<void> copy_archive(const fs::path& perch_dir, const fs::path& to) {
  if (!is_plain_file(history_path(perch_dir))) {
    return std::unexpected(Error::io("the perch has no archive to copy"));
  }
  auto target = platform::path_text(to);
  if (!target) return std::unexpected(Error::io("the archive's copy has no valid Unicode path"));
  // Made first, empty and private, since SQLite would make it with the umask's mode.
  if (auto ec = platform::create_private_file(to)) {
    return std::unexpected(Error::io("cannot create " + *target + ": " + ec.message()));
  }
  auto db = open_archive(perch_dir);
  if (!db) return std::unexpected(db.error());
  return db->execute("VACUUM INTO ?1", *target);
}

}  // namespace vyn
