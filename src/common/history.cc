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
    // What travelled with each message (spool.h's MessageLinks) and its key, by the archive's
    // row; `expired` marks a message that left the spool unread, past its ttl, which no
    // reader shows.
    "CREATE TABLE IF NOT EXISTS message_links (archive_id INTEGER PRIMARY KEY, key TEXT, "
    "reply_to TEXT, thread TEXT NOT NULL, request_deadline INTEGER, "
    "expired INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS message_links_by_key ON message_links (key)",
    "CREATE INDEX IF NOT EXISTS message_links_by_reply ON message_links (reply_to) "
    "WHERE reply_to IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS message_links_by_thread ON message_links (thread)",
    "CREATE TRIGGER IF NOT EXISTS messages_links_drop AFTER DELETE ON messages BEGIN "
    "DELETE FROM message_links WHERE archive_id = old.id; END",
    // The perch's own record of what it sent (sent_record.h).
    "CREATE TABLE IF NOT EXISTS sent (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "key TEXT NOT NULL UNIQUE, to_id TEXT NOT NULL, body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, reply_to TEXT, "
    "thread TEXT NOT NULL, status TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS sent_by_thread ON sent (thread)",
    "CREATE INDEX IF NOT EXISTS sent_by_time ON sent (created_at)",
};

// The mark of an archive built with everything above (open_store): "vyH" and the schema's
// version.
constexpr std::int32_t ARCHIVE_SCHEMA_MARK = 0x76794802;

// The delivered rows that leave the spool: stored before ?1, or older than the ?2 newest
// delivered ones.
#define MOVABLE_ROWS(spool)                                                    \
  "delivered = 1 AND (created_at < ?1 OR id < COALESCE((SELECT id FROM " spool \
  " WHERE delivered = 1 ORDER BY id DESC LIMIT 1 OFFSET ?2 - 1), 0))"
// The pending rows past their ttl at ?1, which no reader shows any more: they leave too, found
// through the spool's index of the rows that expire.
#define EXPIRED_ROWS "delivered = 0 AND ttl_seconds > 0 AND created_at + ttl_seconds < ?1"

// On a connection to the spool alone.
// ?3 rows at least, or one past the window: with ?3 = 1, whether any row can move.
constexpr std::string_view ENOUGH_MOVABLE =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 1 AND created_at < ?1) OR "
    "EXISTS (SELECT 1 FROM messages WHERE delivered = 1 ORDER BY id DESC LIMIT 1 "
    "OFFSET ?2 + ?3 - 1)";
constexpr std::string_view ANY_EXPIRED =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE " EXPIRED_ROWS ")";
// On the archive's connection, with the spool attached as `spool`.
constexpr std::string_view COPY_MOVABLE =
    "INSERT OR IGNORE INTO main.messages (spool_id, from_id, body, created_at) "
    "SELECT id, from_id, body, created_at FROM spool.messages WHERE " MOVABLE_ROWS(
        "spool.messages") " ORDER BY id";
constexpr std::string_view COPY_EXPIRED =
    "INSERT OR IGNORE INTO main.messages (spool_id, from_id, body, created_at) "
    "SELECT id, from_id, body, created_at FROM spool.messages WHERE " EXPIRED_ROWS " ORDER BY id";
constexpr std::string_view LAST_ARCHIVED = "SELECT COALESCE(MAX(id), 0) FROM main.messages";
// The links of the rows just archived (above ?1) go with them, and the mark of those that
// expired.
constexpr std::string_view COPY_LINKS =
    "INSERT OR IGNORE INTO main.message_links "
    "(archive_id, key, reply_to, thread, request_deadline, expired) "
    "SELECT kept.id, l.key, l.reply_to, COALESCE(l.thread, ''), l.request_deadline, "
    "m.delivered = 0 FROM main.messages AS kept "
    "JOIN spool.messages AS m ON m.id = kept.spool_id AND m.created_at = kept.created_at "
    "LEFT JOIN spool.message_links AS l ON l.message_id = m.id "
    "WHERE kept.id > ?1 AND (l.message_id IS NOT NULL OR m.delivered = 0)";
// Only rows the archive holds leave the spool, and only delivered ones...
constexpr std::string_view DROP_ARCHIVED =
    "DELETE FROM spool.messages WHERE delivered = 1 AND EXISTS (SELECT 1 FROM main.messages "
    "AS kept WHERE kept.spool_id = spool.messages.id "
    "AND kept.created_at = spool.messages.created_at)";
// ...or expired ones.
constexpr std::string_view DROP_EXPIRED = "DELETE FROM spool.messages WHERE " EXPIRED_ROWS
                                          " AND EXISTS (SELECT 1 FROM main.messages "
                                          "AS kept WHERE kept.spool_id = spool.messages.id "
                                          "AND kept.created_at = spool.messages.created_at)";
constexpr std::string_view DROP_LEFT_LINKS =
    "DELETE FROM spool.message_links WHERE NOT EXISTS "
    "(SELECT 1 FROM spool.messages WHERE id = spool.message_links.message_id)";
constexpr std::string_view PRUNE = "DELETE FROM main.messages WHERE created_at < ?1";
// The record of what the perch sent is kept as long.
constexpr std::string_view PRUNE_SENT = "DELETE FROM main.sent WHERE created_at < ?1";

#undef MOVABLE_ROWS
#undef EXPIRED_ROWS

// ?1 filters by sender when not 0, ?2 the sender, ?3 the earliest time, ?4 the newest how
// many (-1: all); ?5 the LIKE pattern of the matching forms; ?7 the thread, when not "".
// The archive leaves out the messages that expired unread.
#define ROW_FILTER                                                               \
  "(?1 = 0 OR from_id = ?2) AND created_at >= ?3 AND NOT EXISTS (SELECT 1 FROM " \
  "message_links AS l WHERE l.archive_id = messages.id AND l.expired = 1) AND "  \
  "(?7 = '' OR id IN (SELECT archive_id FROM message_links WHERE thread = ?7))"
#define SPOOL_ROW_FILTER                               \
  "(?1 = 0 OR from_id = ?2) AND created_at >= ?3 AND " \
  "(?7 = '' OR id IN (SELECT message_id FROM message_links WHERE thread = ?7))"
// The fifth column names the row whose links are looked up: the archive's own id there.
constexpr std::string_view ARCHIVED =
    "SELECT spool_id, from_id, body, created_at, id FROM messages WHERE " ROW_FILTER
    " ORDER BY spool_id DESC LIMIT ?4";
// The trigram index serves LIKE only without an ESCAPE clause: a text that holds none of
// LIKE's own characters is looked up through it, any other one is matched row by row.
constexpr std::string_view ARCHIVED_MATCHING =
    "SELECT spool_id, from_id, body, created_at, id FROM messages WHERE " ROW_FILTER
    " AND id IN (SELECT rowid FROM messages_text WHERE body LIKE ?5) "
    "ORDER BY spool_id DESC LIMIT ?4";
constexpr std::string_view ARCHIVED_MATCHING_ESCAPED =
    "SELECT spool_id, from_id, body, created_at, id FROM messages WHERE " ROW_FILTER
    " AND id IN (SELECT rowid FROM messages_text WHERE body LIKE ?5 ESCAPE '\\') "
    "ORDER BY spool_id DESC LIMIT ?4";
// The matches among the newest ?6 rows only, newest first: for a text found in many
// messages, the newest ?4 of them are among the newest rows, which a walk down the archive in
// order finds sooner than a look-up of every match through the index would.
#define RECENT_ROWS                                                                       \
  "SELECT spool_id, from_id, body, created_at, id FROM (SELECT spool_id, from_id, body, " \
  "created_at, id FROM messages WHERE " ROW_FILTER                                        \
  " ORDER BY spool_id DESC LIMIT ?6) WHERE body LIKE ?5"
constexpr std::string_view RECENT_MATCHING = RECENT_ROWS " ORDER BY spool_id DESC LIMIT ?4";
constexpr std::string_view RECENT_MATCHING_ESCAPED =
    RECENT_ROWS " ESCAPE '\\' ORDER BY spool_id DESC LIMIT ?4";
#undef RECENT_ROWS
constexpr std::string_view SPOOLED =
    "SELECT id, from_id, body, created_at, id FROM messages WHERE delivered = 1 "
    "AND " SPOOL_ROW_FILTER " ORDER BY id DESC LIMIT ?4";
constexpr std::string_view SPOOLED_MATCHING =
    "SELECT id, from_id, body, created_at, id FROM messages WHERE delivered = 1 "
    "AND " SPOOL_ROW_FILTER " AND body LIKE ?5 ORDER BY id DESC LIMIT ?4";
constexpr std::string_view SPOOLED_MATCHING_ESCAPED =
    "SELECT id, from_id, body, created_at, id FROM messages WHERE delivered = 1 "
    "AND " SPOOL_ROW_FILTER " AND body LIKE ?5 ESCAPE '\\' ORDER BY id DESC LIMIT ?4";
#undef ROW_FILTER
#undef SPOOL_ROW_FILTER
// The links of a row, in the archive by its own id, in the spool by the message's.
constexpr std::string_view ARCHIVED_LINKS =
    "SELECT COALESCE(key, ''), COALESCE(reply_to, ''), thread, COALESCE(request_deadline, 0) "
    "FROM message_links WHERE archive_id = ?1";
constexpr std::string_view SPOOLED_LINKS =
    "SELECT COALESCE(key, ''), COALESCE(reply_to, ''), thread, COALESCE(request_deadline, 0) "
    "FROM message_links WHERE message_id = ?1";

constexpr std::string_view ARCHIVED_BY_ID =
    "SELECT spool_id, from_id, body, created_at, id FROM messages WHERE spool_id = ?1 "
    "ORDER BY created_at DESC LIMIT 1";
constexpr std::string_view ARCHIVED_STATE_OF_KEY =
    "SELECT expired FROM message_links WHERE key = ?1 LIMIT 1";
constexpr std::string_view ARCHIVED_REPLY_TO =
    "SELECT EXISTS (SELECT 1 FROM message_links WHERE reply_to = ?1)";

constexpr std::size_t SETTINGS_LIMIT = 1 << 20;

// symlink_status does not follow links, so a symbolic link counts as no file here, as does a
// missing path or one whose status cannot be read.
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

// The first row `sql` finds with `values`, its first column as a number; nothing for none.
template <typename... Values>
Result<std::optional<std::int64_t>> first_number(Connection& db, std::string_view sql,
                                                 const Values&... values) {
  auto query = db.prepare(sql, values...);
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  auto value = query->column_int64(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>{*value};
}

// Runs the statements of one move, inside the caller's transaction.
Result<std::int64_t> move_rows(Connection& db, std::int64_t now, std::int64_t recent_since,
                               std::int64_t oldest_kept) {
  auto last = first_number(db, LAST_ARCHIVED);
  if (!last) return std::unexpected(last.error());
  if (auto copied = db.execute(COPY_MOVABLE, recent_since, RECENT_KEPT); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto copied = db.execute(COPY_EXPIRED, now); !copied) return std::unexpected(copied.error());
  if (auto linked = db.execute(COPY_LINKS, last->value_or(0)); !linked) {
    return std::unexpected(linked.error());
  }
  if (auto dropped = db.execute(DROP_ARCHIVED); !dropped) return std::unexpected(dropped.error());
  std::int64_t moved = db.changes();
  if (auto dropped = db.execute(DROP_EXPIRED, now); !dropped) {
    return std::unexpected(dropped.error());
  }
  moved += db.changes();
  if (auto dropped = db.execute(DROP_LEFT_LINKS); !dropped) return std::unexpected(dropped.error());
  if (auto pruned = db.execute(PRUNE, oldest_kept); !pruned) return std::unexpected(pruned.error());
  if (auto pruned = db.execute(PRUNE_SENT, oldest_kept); !pruned) {
    return std::unexpected(pruned.error());
  }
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

// Escapes LIKE's wildcards and the escape character itself, so the text is matched literally:
// 50%_a becomes %50\%\_a%. An empty text gives %%, which matches every body.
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

// Fills in the key and links of `message` from the row `links` (prepared with ARCHIVED_LINKS
// or SPOOLED_LINKS) finds for `row_id`; none found leaves the defaults.
Result<void> read_links(Statement& links, std::int64_t row_id, Message& message) {
  links.reset();
  if (auto bound = links.bind_all(row_id); !bound) return bound;
  auto row = links.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  auto key = links.column_text(0);
  auto reply_to = links.column_text(1);
  auto thread = links.column_text(2);
  auto deadline = links.column_int64(3);
  if (!key || !reply_to || !thread || !deadline) {
    return std::unexpected(Error::corrupt("a message's links cannot be read"));
  }
  message.key = std::move(*key);
  message.links.reply_to = std::move(*reply_to);
  message.links.thread = std::move(*thread);
  message.links.request_deadline = *deadline;
  links.reset();
  return {};
}

// Runs `statement` with the query's values bound and appends its rows to `out`, each with
// its links read through `links`.
Result<void> collect_rows(Result<Statement> statement, Statement& links, const HistoryQuery& query,
                          std::vector<Message>& out, std::int64_t recent_rows = 0) {
  if (!statement) return std::unexpected(statement.error());
  auto bound = statement->bind_all(std::int64_t{query.from ? 1 : 0}, query.from.value_or(""),
                                   query.since.value_or(0), query.limit.value_or(-1));
  if (bound && query.grep) bound = statement->bind(5, like_pattern(*query.grep));
  if (bound && recent_rows > 0) bound = statement->bind(6, recent_rows);
  if (bound) bound = statement->bind(7, query.thread.value_or(""));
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
    auto row_id = statement->column_int64(4);
    if (!row_id) return std::unexpected(row_id.error());
    Message message{*id, std::move(*from), std::move(*body), *created_at};
    if (auto linked = read_links(links, *row_id, message); !linked) return linked;
    out.push_back(std::move(message));
  }
}

Result<void> collect(Connection& db, std::string_view plain, const Matching& matching,
                     std::string_view links_sql, const HistoryQuery& query,
                     std::vector<Message>& out) {
  auto links = db.prepare(links_sql);
  if (!links) return std::unexpected(links.error());
  return collect_rows(!query.grep                 ? db.prepare(plain)
                      : needs_escape(*query.grep) ? db.prepare(matching.escaped)
                                                  : db.prepare(matching.plain),
                      *links, query, out);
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
    auto links = db.prepare(ARCHIVED_LINKS);
    if (!links) return std::unexpected(links.error());
    auto read = collect_rows(
        db.prepare(needs_escape(*query.grep) ? RECENT_MATCHING_ESCAPED : RECENT_MATCHING), *links,
        query, recent, recent_rows);
    if (!read) return read;
    if (static_cast<std::int64_t>(recent.size()) == *query.limit) {
      std::move(recent.begin(), recent.end(), std::back_inserter(out));
      return {};
    }
  }
  return collect(db, ARCHIVED, ARCHIVE_MATCHING, ARCHIVED_LINKS, query, out);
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
  // An unsigned number above the signed range turns negative in this conversion and fails the
  // lower bound; 7.0 and "7" were already refused as non-integers.
  auto count = days->get<std::int64_t>();
  if (count < 1 || count > MAX_RETENTION_DAYS) return DEFAULT_RETENTION;
  return std::chrono::days(count);
}

Result<Connection> open_history(const fs::path& perch_dir) { return open_archive(perch_dir); }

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
    if (auto tables = add_link_tables(*spool); !tables) return std::unexpected(tables.error());
    auto enough = query_bool(*spool, ENOUGH_MOVABLE, recent_since, RECENT_KEPT,
                             std::max<std::int64_t>(at_least, 1));
    if (!enough) return std::unexpected(enough.error());
    if (!*enough) {
      auto expired = query_bool(*spool, ANY_EXPIRED, now);
      if (!expired) return std::unexpected(expired.error());
      if (!*expired) return 0;
    }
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
    if (auto tables = add_link_tables(*spool); !tables) return std::unexpected(tables.error());
    if (auto read = collect(*spool, SPOOLED, SPOOL_MATCHING, SPOOLED_LINKS, query, found); !read) {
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

Result<std::optional<Message>> find_received(const fs::path& perch_dir, std::int64_t id) {
  if (is_plain_file(spool_path(perch_dir))) {
    auto spool = open_spool(perch_dir);
    if (!spool) return std::unexpected(spool.error());
    auto found = find_message(*spool, id);
    if (!found || *found) return found;
  }
  if (!is_plain_file(history_path(perch_dir))) return std::optional<Message>{};
  auto archive = open_archive(perch_dir);
  if (!archive) return std::unexpected(archive.error());
  auto query = archive->prepare(ARCHIVED_BY_ID, id);
  auto links = archive->prepare(ARCHIVED_LINKS);
  if (!query || !links) return std::unexpected(!query ? query.error() : links.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Message>{};
  auto from = query->column_text(1);
  auto body = query->column_text(2);
  auto created_at = query->column_int64(3);
  auto archive_id = query->column_int64(4);
  if (!from || !body || !created_at || !archive_id) {
    return std::unexpected(Error::corrupt("an archived message cannot be read"));
  }
  Message message{id, std::move(*from), std::move(*body), *created_at};
  if (auto linked = read_links(*links, *archive_id, message); !linked) {
    return std::unexpected(linked.error());
  }
  return std::optional<Message>{std::move(message)};
}

void ReceivedMessages::open() {
  opened_ = true;
  if (is_plain_file(spool_path(dir_))) {
    if (auto spool = Connection::open_reader(spool_path(dir_))) spool_.emplace(std::move(*spool));
  }
  if (is_plain_file(history_path(dir_))) {
    if (auto archive = Connection::open_reader(history_path(dir_))) {
      archive_.emplace(std::move(*archive));
    }
  }
}

std::optional<ReceivedState> ReceivedMessages::state_of(std::string_view key) {
  if (!opened_) open();
  if (spool_) {
    auto now = now_secs();
    auto state = now ? state_of_key(*spool_, key, *now) : Result<std::optional<KeyedState>>{};
    if (state && *state) {
      return (*state)->delivered ? ReceivedState::Shown
             : (*state)->expired ? ReceivedState::Expired
                                 : ReceivedState::Pending;
    }
  }
  if (!archive_) return std::nullopt;
  auto expired = first_number(*archive_, ARCHIVED_STATE_OF_KEY, key);
  if (!expired || !*expired) return std::nullopt;
  return **expired != 0 ? ReceivedState::Expired : ReceivedState::Shown;
}

bool ReceivedMessages::holds_reply_to(std::string_view key) {
  if (!opened_) open();
  if (spool_) {
    if (auto found = vyn::holds_reply_to(*spool_, key); found && *found) return true;
  }
  if (!archive_) return false;
  auto found = first_number(*archive_, ARCHIVED_REPLY_TO, key);
  return found && found->value_or(0) != 0;
}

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
