#include "common/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/file_mode.h"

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

constexpr std::string_view ADD_DELIVERED =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view ADD_DEFERRED =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

// Pending rows are few beside the delivered ones, which are never removed: a claim or a
// count that names `delivered = 0` walks this index instead of the whole table. A partial
// index is plain SQLite (3.8 on), so every tool that reads the spool still can.
constexpr std::string_view CREATE_PENDING_INDEX =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0";
// Whether delivered rows should move into the history is asked after every take: by age and
// by count among the delivered rows, which these find without stepping over the pending ones
// or the whole table.
constexpr std::string_view CREATE_DELIVERED_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_delivered ON messages(id) WHERE delivered = 1",
    "CREATE INDEX IF NOT EXISTS messages_delivered_at ON messages(created_at) WHERE delivered = 1",
    // The pending rows that can expire, by when: the history's move takes the expired ones
    // without stepping over every pending row.
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at + ttl_seconds) "
    "WHERE delivered = 0 AND ttl_seconds > 0",
};
// What travels with a message beyond its row (MessageLinks), with its key, so that a reader
// finds both by the row's id; tools that know nothing of it ignore it. `thread` is "" for a
// keyless message that names none.
constexpr std::string_view CREATE_LINKS =
    "CREATE TABLE IF NOT EXISTS message_links (message_id INTEGER PRIMARY KEY, key TEXT, "
    "reply_to TEXT, thread TEXT NOT NULL, request_deadline INTEGER)";
constexpr std::string_view INSERT_LINKS =
    "INSERT INTO message_links (message_id, key, reply_to, thread, request_deadline) "
    "VALUES (?1, NULLIF(?2, ''), NULLIF(?3, ''), ?4, NULLIF(?5, 0))";
constexpr std::string_view SELECT_LINKS =
    "SELECT COALESCE(key, ''), COALESCE(reply_to, ''), thread, COALESCE(request_deadline, 0) "
    "FROM message_links WHERE message_id = ?1";
constexpr std::string_view FIND_MESSAGE =
    "SELECT id, from_id, body, created_at, ttl_seconds FROM messages WHERE id = ?1";
constexpr std::string_view STATE_OF_KEY =
    "SELECT m.delivered, m.ttl_seconds > 0 AND m.created_at + m.ttl_seconds < ?2 "
    "FROM message_keys k JOIN messages m ON m.id = k.message_id WHERE k.key = ?1";
constexpr std::string_view HOLDS_REPLY_TO =
    "SELECT EXISTS (SELECT 1 FROM message_links WHERE reply_to = ?1)";
// The mark of a spool built with everything above (open_store): "vyS" and the schema's
// version. A later schema change takes the next version, so that every older spool is built
// up to it once.
constexpr std::int32_t SPOOL_SCHEMA_MARK = 0x76795302;
constexpr std::string_view CLAIMS_WITHOUT_SYNC = "PRAGMA synchronous = NORMAL";

// Links an answer to the request it answers; tools that know nothing of it ignore it.
constexpr std::string_view CREATE_ANSWERS =
    "CREATE TABLE IF NOT EXISTS answers (message_id INTEGER PRIMARY KEY, token TEXT NOT NULL)";
constexpr std::string_view INSERT_ANSWER =
    "INSERT INTO answers (message_id, token) VALUES (?1, ?2)";

// Each key once: a retry of a message already stored finds its key and stores nothing.
// Other tools that read the spool know nothing of it and need not.
// Keyed by the key itself (WITHOUT ROWID): one b-tree for the lookup and the insert, where a
// rowid table with a unique key would keep two.
constexpr std::string_view CREATE_KEYS =
    "CREATE TABLE IF NOT EXISTS message_keys (key TEXT PRIMARY KEY NOT NULL, "
    "message_id INTEGER NOT NULL, created_at INTEGER NOT NULL) WITHOUT ROWID";
constexpr std::string_view FIND_KEY = "SELECT message_id FROM message_keys WHERE key = ?1";
constexpr std::string_view INSERT_KEY =
    "INSERT INTO message_keys (key, message_id, created_at) VALUES (?2, ?1, ?3)";
// On the history's connection, the spool attached as `spool`.
constexpr std::string_view FORGET_OLD_KEYS =
    "DELETE FROM spool.message_keys WHERE created_at < ?1 "
    "AND message_id NOT IN (SELECT id FROM spool.messages)";

constexpr std::string_view INSERT_MESSAGE =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view COUNT_PENDING =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// One statement each, so that taking a message and marking it delivered cannot be split.
constexpr std::string_view CLAIM_NEXT =
    "UPDATE messages SET delivered = 1 WHERE id = (SELECT id FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
    "AND id > ?2 ORDER BY id LIMIT 1) RETURNING id, from_id, body, created_at";
constexpr std::string_view CLAIM_NEXT_FROM =
    "UPDATE messages SET delivered = 1 WHERE id = (SELECT id FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
    "AND from_id = ?2 AND id > ?3 ORDER BY id LIMIT 1) RETURNING id, from_id, body, created_at";
// The body's type only: typeof() reads no byte of the value, which is read afterwards on its
// own (Connection::read_value).
constexpr std::string_view NEXT_PENDING =
    "SELECT id, from_id, typeof(body), created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) AND id > ?2 ORDER BY id LIMIT 1";
constexpr std::string_view MARK_DELIVERED =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view CLAIM_ANSWER =
    "UPDATE messages SET delivered = 1 WHERE id = (SELECT m.id FROM messages m "
    "LEFT JOIN answers a ON a.message_id = m.id "
    "WHERE m.delivered = 0 AND (m.ttl_seconds <= 0 OR m.created_at + m.ttl_seconds >= ?1) "
    "AND m.id > ?4 AND (a.token = ?2 OR (a.token IS NULL AND ?3 <> '' AND m.from_id = ?3)) "
    "ORDER BY m.id LIMIT 1) RETURNING id, from_id, body, created_at";
constexpr std::string_view PEEK_PENDING =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2";
// The pending rows without their bodies: typeof() tells a body's type without reading it.
constexpr std::string_view PEEK_PENDING_HEADS =
    "SELECT id, from_id, created_at, typeof(body) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2";
constexpr std::string_view RETRACT_MESSAGE = "DELETE FROM messages WHERE id = ?1 AND delivered = 0";
// Appends and removals take the write lock first, so that a removal's count of pending
// messages and its closing of the spool are one step against senders.
constexpr std::string_view BEGIN_WRITE = "BEGIN IMMEDIATE";
constexpr std::string_view COMMIT = "COMMIT";
constexpr std::string_view ROLLBACK = "ROLLBACK";
constexpr std::string_view READ_CLOSED_MARK = "PRAGMA user_version";
constexpr std::string_view SET_CLOSED_MARK = "PRAGMA user_version = 1";
constexpr std::string_view CLEAR_CLOSED_MARK = "PRAGMA user_version = 0";
constexpr std::string_view HIGHEST_ID = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view COUNT_ALL = "SELECT COUNT(*) FROM messages";
constexpr std::string_view SUM_LENGTHS = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

Error io_error(std::string message) { return Error::io(std::move(message)); }

Result<void> ensure_directory(const fs::path& dir) {
  if (path_exists(dir)) return {};
  if (auto failed = platform::create_private_directories(dir)) {
    return std::unexpected(io_error(failed.message()));
  }
  return {};
}

// The first row's first column of a query, as an integer; a query without rows fails.
template <typename... Values>
Result<std::int64_t> query_int64(Connection& db, std::string_view sql, const Values&... values) {
  return and_then(db.prepare(sql, values...), [](Statement query) {
    return and_then(query.step(), [&](bool has_row) -> Result<std::int64_t> {
      if (!has_row) {
        return std::unexpected(Error::store("query returned no rows", 0));
      }
      return query.column_int64(0);
    });
  });
}

// True when the spool file this connection writes is no longer the one at its path: a
// removal moved the perch aside, and the connection may have opened its journal files in a
// new perch made at the old path since.
bool has_moved(Connection& db) { return db.file_has_moved(); }

Error closed_error() { return Error::closed("the perch is being removed"); }

Result<std::int64_t> current_time() { return now_secs(); }

Result<Message> read_message(const Statement& row) {
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  auto from = row.column_text(1);
  if (!from) return std::unexpected(from.error());
  auto body = row.column_text(2);
  if (!body) return std::unexpected(body.error());
  auto created_at = row.column_int64(3);
  if (!created_at) return std::unexpected(created_at.error());
  return Message{*id, std::move(*from), std::move(*body), *created_at};
}

// Fills in the message's key and links from `message_links` (prepared on the spool's
// connection with SELECT_LINKS); a row without them keeps the defaults.
Result<void> read_links(Statement& links, Message& message) {
  links.reset();
  if (auto bound = links.bind_all(message.id); !bound) return bound;
  auto row = links.step();
  Result<void> read;
  if (row && *row) {
    auto key = links.column_text(0);
    auto reply_to = links.column_text(1);
    auto thread = links.column_text(2);
    auto deadline = links.column_int64(3);
    if (!key || !reply_to || !thread || !deadline) {
      read = std::unexpected(!key        ? key.error()
                             : !reply_to ? reply_to.error()
                             : !thread   ? thread.error()
                                         : deadline.error());
    } else {
      message.key = std::move(*key);
      message.links.reply_to = std::move(*reply_to);
      message.links.thread = std::move(*thread);
      message.links.request_deadline = *deadline;
    }
  }
  links.reset();
  if (!row) return std::unexpected(row.error());
  return read;
}

Result<void> read_links(Connection& db, Message& message) {
  auto links = db.prepare(SELECT_LINKS);
  if (!links) return std::unexpected(links.error());
  return read_links(*links, message);
}

// Runs a claim: at most one row comes back. The statement is stepped to its end, so the
// update is committed before the message is handed out.
Result<std::optional<Message>> claim_one(Connection& db, Statement& claim) {
  auto row = claim.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Message>{};
  auto message = read_message(claim);
  if (!message) return std::unexpected(message.error());
  if (auto done = claim.run(); !done) return std::unexpected(done.error());
  if (auto linked = read_links(db, *message); !linked) return std::unexpected(linked.error());
  return std::optional<Message>{std::move(*message)};
}

Result<std::optional<Message>> claim_one(Connection& db, Result<Statement> claim) {
  if (!claim) return std::unexpected(claim.error());
  return claim_one(db, *claim);
}

// The marker only hurries the agent's wake-up: the message is already committed, and the
// agent finds it at its next look at the spool, so a marker that cannot be written (or a
// directory for it that cannot be made) does not fail the append.
void write_marker(const fs::path& perch_dir) {
  if (!path_exists(perch_dir)) (void)platform::create_private_directories(perch_dir);
  // Never through a link: a `.has-messages` linked elsewhere would truncate that file.
  platform::write_file_no_follow(has_messages_path(perch_dir), "");
}

// Spools made before `delivered` and `deferred` existed gain them here. On every newer spool
// both statements fail because the columns are there already, so their failure says nothing
// and is dropped; a spool that truly cannot be changed fails at its next statement anyway.
void add_missing_columns(Connection& db) {
  (void)db.execute(ADD_DELIVERED);
  (void)db.execute(ADD_DEFERRED);
}

Result<void> build_spool(Connection& db) {
  if (auto made = db.execute(CREATE_MESSAGES); !made) return made;
  add_missing_columns(db);
  if (auto indexed = db.execute(CREATE_PENDING_INDEX); !indexed) return indexed;
  for (std::string_view index : CREATE_DELIVERED_INDEXES) {
    if (auto indexed = db.execute(index); !indexed) return indexed;
  }
  return add_link_tables(db);
}

// A read that failed because the spool lacks the table or a column (an empty file, a spool
// from before a column existed): opening it as a writer adds them.
bool lacks_schema(const Error& error) {
  return error.code == ErrorCode::Store && error.store_code == SQLITE_ERROR;
}

// Runs `read` on a read-only connection to an existing spool: nothing is created, changed or
// parsed beyond the query itself. A spool the reader cannot open, or one that lacks the
// schema, is opened as a writer instead, so that it reads (or fails) as it always has.
template <typename Read>
auto read_existing_spool(const fs::path& perch_dir, Read read)
    -> decltype(read(std::declval<Connection&>())) {
  auto db = Connection::open_reader(spool_path(perch_dir));
  if (db) {
    auto result = read(*db);
    if (result || !lacks_schema(result.error())) return result;
  }
  return and_then(open_spool(perch_dir), [&](Connection writable) { return read(writable); });
}

Result<std::int64_t> count_pending(Connection& db) {
  return and_then(current_time(),
                  [&](std::int64_t now) { return query_int64(db, COUNT_PENDING, now); });
}

Result<SpoolStats> measure(Connection& db) {
  return and_then(query_int64(db, COUNT_ALL), [&](std::int64_t messages) {
    return and_then(query_int64(db, SUM_LENGTHS),
                    [&](std::int64_t body_length) -> Result<SpoolStats> {
                      return SpoolStats{messages, body_length};
                    });
  });
}

// The id of the row stored under `key`, if any; the table is made on first use, inside the
// caller's write transaction.
Result<std::optional<std::int64_t>> stored_under_key(Connection& db, std::string_view key) {
  auto query = db.prepare(FIND_KEY, key);
  if (!query && lacks_schema(query.error())) {
    if (auto made = db.execute(CREATE_KEYS); !made) return std::unexpected(made.error());
    query = db.prepare(FIND_KEY, key);
  }
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  auto id = query->column_int64(0);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::int64_t>{*id};
}

}  // namespace

Result<std::int64_t> now_secs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(Error::io("System clock before UNIX epoch"));
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

Result<Connection> open_spool(const fs::path& perch_dir) {
  return and_then(ensure_directory(perch_dir), [&] {
    return Connection::open_store(spool_path(perch_dir), SPOOL_SCHEMA_MARK, build_spool);
  });
}

Result<Connection> open_spool_for_reader(const fs::path& perch_dir) {
  auto db = open_spool(perch_dir);
  if (!db) return db;
  if (auto relaxed = db->execute(CLAIMS_WITHOUT_SYNC); !relaxed) {
    return std::unexpected(relaxed.error());
  }
  return db;
}

Result<void> checkpoint_spool(Connection& db) { return db.checkpoint_passive(); }

Result<void> enqueue_at(const fs::path& perch_dir, std::string_view from_id, std::string_view body,
                        std::optional<std::string_view> answers_token) {
  return and_then(open_spool(perch_dir), [&](Connection db) -> Result<void> {
    auto appended = append_message(db, perch_dir, from_id, body, answers_token);
    if (!appended) return std::unexpected(appended.error());
    return {};
  });
}

Result<std::int64_t> append_message(Connection& db, const fs::path& perch_dir,
                                    std::string_view from_id, std::string_view body,
                                    std::optional<std::string_view> answers_token) {
  auto stored = store_message(db, perch_dir, {from_id, body, {}, answers_token});
  if (!stored) return std::unexpected(stored.error());
  return stored->id;
}

Result<StoredMessage> store_message(Connection& db, const fs::path& perch_dir,
                                    const OutgoingMessage& message) {
  auto now = current_time();
  if (!now) return std::unexpected(now.error());
  auto stored = db.write_transaction([&]() -> Result<StoredMessage> {
    auto mark = query_int64(db, READ_CLOSED_MARK);
    if (!mark) return std::unexpected(mark.error());
    if (*mark != 0) return std::unexpected(closed_error());
    if (!message.key.empty()) {
      auto earlier = stored_under_key(db, message.key);
      if (!earlier) return std::unexpected(earlier.error());
      if (*earlier) return StoredMessage{**earlier, true};
    }
    const MessageLinks& links = message.links;
    auto inserted = db.execute(INSERT_MESSAGE, message.from, message.body, *now,
                               std::max<std::int64_t>(links.ttl_seconds, 0));
    if (!inserted) return std::unexpected(inserted.error());
    // Read on the same connection right after its own insert, so no other writer's row.
    const std::int64_t id = db.last_insert_rowid();
    if (!message.key.empty() || links != MessageLinks{}) {
      auto linked = db.execute(INSERT_LINKS, id, message.key, links.reply_to,
                               thread_of(message.key, links), links.request_deadline);
      if (!linked) return std::unexpected(linked.error());
    }
    if (message.answers_token) {
      auto linked = and_then(db.execute(CREATE_ANSWERS),
                             [&] { return db.execute(INSERT_ANSWER, id, *message.answers_token); });
      if (!linked) return std::unexpected(linked.error());
    }
    if (!message.key.empty()) {
      if (auto kept = db.execute(INSERT_KEY, id, message.key, *now); !kept) {
        return std::unexpected(kept.error());
      }
    }
    if (has_moved(db)) return std::unexpected(closed_error());
    return StoredMessage{id, false};
  });
  if (stored && !stored->already_stored) write_marker(perch_dir);
  return stored;
}

std::vector<Result<StoredMessage>> store_messages(Connection& db, const fs::path& perch_dir,
                                                  std::span<const OutgoingMessage> messages) {
  if (messages.size() == 1) return {store_message(db, perch_dir, messages.front())};
  std::vector<Result<StoredMessage>> stored;
  stored.reserve(messages.size());
  auto committed = db.write_transaction([&]() -> Result<void> {
    for (const OutgoingMessage& message : messages) {
      stored.push_back(db.savepoint([&] { return store_message(db, perch_dir, message); }));
    }
    return {};
  });
  if (!committed) {
    stored.assign(messages.size(), std::unexpected(committed.error()));
    return stored;
  }
  // Each store wrote the marker inside the transaction: once more, now that it committed.
  if (std::ranges::any_of(stored, [](const auto& one) { return one && !one->already_stored; })) {
    write_marker(perch_dir);
  }
  return stored;
}

Result<StoredMessage> store_message_at(const fs::path& perch_dir, const OutgoingMessage& message) {
  return and_then(open_spool(perch_dir),
                  [&](Connection db) { return store_message(db, perch_dir, message); });
}

Result<void> add_link_tables(Connection& db) {
  for (std::string_view table : {CREATE_KEYS, CREATE_ANSWERS, CREATE_LINKS}) {
    if (auto made = db.execute(table); !made) return made;
  }
  return {};
}

Result<void> forget_old_keys(Connection& db, std::int64_t now) {
  auto forgotten = db.execute(FORGET_OLD_KEYS, now - KEY_MEMORY_SECS);
  // A spool that never stored a key has no table to forget from.
  if (!forgotten && lacks_schema(forgotten.error())) return {};
  return forgotten;
}

std::string answer_token(std::string_view perch_id, std::int64_t message_id) {
  return std::string(perch_id) + "#" + std::to_string(message_id);
}

Result<SpoolHold> SpoolHold::take(const fs::path& perch_dir) {
  auto db = open_spool(perch_dir);
  if (!db) return std::unexpected(db.error());
  if (auto begun = db->execute(BEGIN_WRITE); !begun) return std::unexpected(begun.error());
  SpoolHold hold(std::move(*db));
  auto pending = and_then(
      current_time(), [&](std::int64_t now) { return query_int64(*hold.db_, COUNT_PENDING, now); });
  if (!pending) return std::unexpected(pending.error());  // the destructor rolls back
  hold.pending_ = *pending;
  return hold;
}

Result<void> SpoolHold::close() {
  auto closed = and_then(db_->execute(SET_CLOSED_MARK), [&] { return db_->execute(COMMIT); });
  if (closed) db_.reset();
  return closed;
}

SpoolHold::~SpoolHold() {
  if (db_) (void)db_->execute(ROLLBACK);  // a failed rollback ends with the connection anyway
}

Result<void> reopen_spool(const fs::path& perch_dir) {
  if (spool_is_absent(perch_dir)) return {};
  return and_then(Connection::open(spool_path(perch_dir)),
                  [](Connection db) { return db.execute(CLEAR_CLOSED_MARK); });
}

Result<std::optional<Message>> claim_next(Connection& db, std::int64_t after_id) {
  return and_then(current_time(), [&](std::int64_t now) {
    return claim_one(db, db.prepare(CLAIM_NEXT, now, after_id));
  });
}

Result<ClaimStatement> ClaimStatement::prepare(Connection& db) {
  auto statement = db.prepare(CLAIM_NEXT);
  if (!statement) return std::unexpected(statement.error());
  return ClaimStatement(db, std::move(*statement));
}

Result<std::optional<Message>> ClaimStatement::next(std::int64_t after_id) {
  return and_then(current_time(), [&](std::int64_t now) -> Result<std::optional<Message>> {
    statement_.reset();
    if (auto bound = statement_.bind_all(now, after_id); !bound) {
      return std::unexpected(bound.error());
    }
    auto taken = claim_one(*db_, statement_);
    statement_.reset();  // ends the statement's read of the database until the next claim
    return taken;
  });
}

Result<PendingReader> PendingReader::prepare(Connection& db) {
  auto next = db.prepare(NEXT_PENDING);
  if (!next) return std::unexpected(next.error());
  auto mark = db.prepare(MARK_DELIVERED);
  if (!mark) return std::unexpected(mark.error());
  auto links = db.prepare(SELECT_LINKS);
  if (!links) return std::unexpected(links.error());
  return PendingReader(db, std::move(*next), std::move(*mark), std::move(*links));
}

Result<std::optional<Message>> PendingReader::next(std::int64_t after_id) {
  auto look = next(after_id, [](std::size_t) { return true; });
  if (!look) return std::unexpected(look.error());
  return std::move(look->message);
}

Result<PendingReader::Look> PendingReader::next(std::int64_t after_id,
                                                const std::function<bool(std::size_t)>& admit) {
  auto now = current_time();
  if (!now) return std::unexpected(now.error());
  next_.reset();
  if (auto bound = next_.bind_all(*now, after_id); !bound) return std::unexpected(bound.error());
  auto row = next_.step();
  Result<Look> look = Look{};
  if (row && *row) look = read_pending_row(admit);
  next_.reset();  // ends the statement's read of the database until the next look
  if (!row) return std::unexpected(row.error());
  return look;
}

// The row next_ stands on, its body read within the same read of the database.
Result<PendingReader::Look> PendingReader::read_pending_row(
    const std::function<bool(std::size_t)>& admit) {
  auto id = next_.column_int64(0);
  if (!id) return std::unexpected(id.error());
  auto from = next_.column_text(1);
  if (!from) return std::unexpected(from.error());
  auto type = next_.column_text(2);
  if (!type) return std::unexpected(type.error());
  if (*type != "text") {
    std::string stored = *type;  // typeof() names the storage types in lower case
    std::transform(stored.begin(), stored.end(), stored.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return std::unexpected(Error::corrupt("column 2 (body) holds " + stored + ", not TEXT"));
  }
  auto created_at = next_.column_int64(3);
  if (!created_at) return std::unexpected(created_at.error());
  auto body = db_->read_value("messages", "body", *id, admit);
  if (!body) return std::unexpected(body.error());
  if (!*body) return Look{std::nullopt, true};
  Message message{*id, std::move(*from), std::move(**body), *created_at};
  if (auto linked = read_links(links_, message); !linked) return std::unexpected(linked.error());
  return Look{std::move(message), false};
}

Result<void> mark_all_delivered(Connection& db, const std::vector<std::int64_t>& ids) {
  auto reader = PendingReader::prepare(db);
  if (!reader) return std::unexpected(reader.error());
  return db.write_transaction([&]() -> Result<void> {
    for (std::int64_t id : ids) {
      if (auto marked = reader->mark_delivered(id); !marked) {
        return std::unexpected(marked.error());
      }
    }
    return {};
  });
}

Result<bool> PendingReader::mark_delivered(std::int64_t id) {
  mark_.reset();
  if (auto bound = mark_.bind_all(id); !bound) return std::unexpected(bound.error());
  auto done = mark_.run();
  mark_.reset();
  if (!done) return std::unexpected(done.error());
  return db_->changes() > 0;
}

Result<std::optional<Message>> claim_answer(Connection& db, std::string_view token,
                                            std::string_view from_id, std::int64_t after_id) {
  if (auto made = db.execute(CREATE_ANSWERS); !made) return std::unexpected(made.error());
  return and_then(current_time(), [&](std::int64_t now) {
    return claim_one(db, db.prepare(CLAIM_ANSWER, now, token, from_id, after_id));
  });
}

Result<std::optional<Message>> claim_next_from(Connection& db, std::string_view from_id,
                                               std::int64_t after_id) {
  return and_then(current_time(), [&](std::int64_t now) {
    return claim_one(db, db.prepare(CLAIM_NEXT_FROM, now, from_id, after_id));
  });
}

Result<std::vector<Message>> peek_pending(Connection& db, std::optional<std::int64_t> max) {
  return and_then(current_time(), [&](std::int64_t now) -> Result<std::vector<Message>> {
    // LIMIT -1 is SQLite's "no limit".
    auto query = db.prepare(PEEK_PENDING, now, max.value_or(std::int64_t{-1}));
    if (!query) return std::unexpected(query.error());
    auto links = db.prepare(SELECT_LINKS);
    if (!links) return std::unexpected(links.error());
    std::vector<Message> messages;
    for (;;) {
      auto row = query->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return messages;
      auto message = read_message(*query);
      if (!message) return std::unexpected(message.error());
      if (auto linked = read_links(*links, *message); !linked) {
        return std::unexpected(linked.error());
      }
      messages.push_back(std::move(*message));
    }
  });
}

namespace {

// A UTF-8 character is at most four bytes.
constexpr std::size_t MAX_CHARACTER_BYTES = 4;

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where the first `characters` characters of `text` end (all of it when it has fewer).
std::size_t end_of_characters(std::string_view text, std::size_t characters) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < characters; ++seen) {
    ++end;
    while (end < text.size() && continues_character(text[end])) ++end;
  }
  return end;
}

struct PendingHead {
  std::int64_t id;
  std::string from;
  std::int64_t created_at;
};

Result<std::vector<PendingHead>> pending_heads(Connection& db, std::optional<std::int64_t> max) {
  auto now = current_time();
  if (!now) return std::unexpected(now.error());
  auto query = db.prepare(PEEK_PENDING_HEADS, *now, max.value_or(std::int64_t{-1}));
  if (!query) return std::unexpected(query.error());
  std::vector<PendingHead> heads;
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return heads;
    auto id = query->column_int64(0);
    auto from = query->column_text(1);
    auto created_at = query->column_int64(2);
    auto type = query->column_text(3);
    if (!id || !from || !created_at || !type) {
      return std::unexpected(!id           ? id.error()
                             : !from       ? from.error()
                             : !created_at ? created_at.error()
                                           : type.error());
    }
    if (*type != "text") {
      return std::unexpected(Error::store(
          "message " + std::to_string(*id) + " has a body of type " + *type + ", not text",
          SQLITE_MISMATCH));
    }
    heads.push_back(PendingHead{*id, std::move(*from), *created_at});
  }
}

Result<MessagePart> read_part(Connection& db, PendingHead head, std::size_t characters) {
  auto body = db.open_value("messages", "body", head.id);
  if (!body) return std::unexpected(body.error());
  auto start = body->read_start(characters * MAX_CHARACTER_BYTES);
  if (!start) return std::unexpected(start.error());
  const std::size_t end = end_of_characters(*start, characters);
  MessagePart part{Message{head.id, std::move(head.from), start->substr(0, end), head.created_at},
                   static_cast<std::int64_t>(end) < body->size(), body->size()};
  return part;
}

}  // namespace

Result<std::vector<MessagePart>> peek_pending_prefix(Connection& db,
                                                     std::optional<std::int64_t> max,
                                                     std::size_t characters) {
  // One read transaction: the rows and their bodies as of one moment.
  return db.read_transaction([&]() -> Result<std::vector<MessagePart>> {
    auto heads = pending_heads(db, max);
    if (!heads) return std::unexpected(heads.error());
    auto links = db.prepare(SELECT_LINKS);
    if (!links) return std::unexpected(links.error());
    std::vector<MessagePart> parts;
    for (auto& head : *heads) {
      auto part = read_part(db, std::move(head), characters);
      if (!part) return std::unexpected(part.error());
      if (auto linked = read_links(*links, part->message); !linked) {
        return std::unexpected(linked.error());
      }
      parts.push_back(std::move(*part));
    }
    return parts;
  });
}

Result<std::int64_t> pending_count(Connection& db) { return count_pending(db); }

Result<bool> retract_message(Connection& db, std::int64_t id) {
  if (auto deleted = db.execute(RETRACT_MESSAGE, id); !deleted) {
    return std::unexpected(deleted.error());
  }
  return db.changes() > 0;
}

Result<std::int64_t> highest_id(Connection& db) { return query_int64(db, HIGHEST_ID); }

Result<std::optional<Message>> find_message(Connection& db, std::int64_t id) {
  auto query = db.prepare(FIND_MESSAGE, id);
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Message>{};
  auto message = read_message(*query);
  auto ttl = query->column_int64(4);
  if (!message || !ttl) return std::unexpected(!message ? message.error() : ttl.error());
  message->links.ttl_seconds = *ttl;
  query->reset();
  if (auto linked = read_links(db, *message); !linked) return std::unexpected(linked.error());
  return std::optional<Message>{std::move(*message)};
}

Result<std::optional<KeyedState>> state_of_key(Connection& db, std::string_view key,
                                               std::int64_t now) {
  auto query = db.prepare(STATE_OF_KEY, key, now);
  if (!query) {
    if (lacks_schema(query.error())) return std::optional<KeyedState>{};
    return std::unexpected(query.error());
  }
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<KeyedState>{};
  auto delivered = query->column_int64(0);
  auto expired = query->column_int64(1);
  if (!delivered || !expired) {
    return std::unexpected(!delivered ? delivered.error() : expired.error());
  }
  return std::optional<KeyedState>{KeyedState{*delivered != 0, *delivered == 0 && *expired != 0}};
}

Result<bool> holds_reply_to(Connection& db, std::string_view key) {
  auto found = query_int64(db, HOLDS_REPLY_TO, key);
  if (!found) {
    if (lacks_schema(found.error())) return false;
    return std::unexpected(found.error());
  }
  return *found != 0;
}

Result<std::int64_t> pending_count_at(const fs::path& perch_dir) {
  return and_then(open_spool(perch_dir), [](Connection db) { return count_pending(db); });
}

Result<SpoolStats> spool_stats_at(const fs::path& perch_dir) {
  return and_then(open_spool(perch_dir), [](Connection db) { return measure(db); });
}

Result<std::int64_t> pending_count_if_present(const fs::path& perch_dir) {
  if (spool_is_absent(perch_dir)) return 0;
  return read_existing_spool(perch_dir, count_pending);
}

Result<SpoolStats> spool_stats_if_present(const fs::path& perch_dir) {
  if (spool_is_absent(perch_dir)) return SpoolStats{};
  return read_existing_spool(perch_dir, measure);
}

}  // namespace vyn
