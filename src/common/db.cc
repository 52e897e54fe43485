#include "common/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_mode.h"
#include "platform/paths.h"

namespace vyn {
namespace {

constexpr std::string_view PRAGMA_WAL = "PRAGMA journal_mode = WAL";
constexpr std::string_view PRAGMA_SCHEMA_MARK = "PRAGMA application_id";
// About a dozen messages of the usual size; SQLite's own automatic checkpoint is at 1000
// pages.
constexpr int WAL_CHECKPOINT_PAGES = 40;

Error sqlite_error(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error::store(message != nullptr ? message : "", code);
}

// The files SQLite opens beside a database: the WAL, its index and a rollback journal.
constexpr std::array<std::string_view, 3> JOURNAL_FILE_SUFFIXES{"-wal", "-shm", "-journal"};

// The name of the first of a database's files that is there but is not a regular file. SQLite
// opens them with plain open(2), which waits forever for a writer on a FIFO, and would then
// read and write a device; none of them may be anything but a regular file or absent. `kind`
// is what the file itself is (one look serves this and the link check). What changes between
// this look and SQLite's open is not covered.
std::optional<std::string> non_regular_file(const std::filesystem::path& file,
                                            platform::EntryKind kind) {
  if (kind != platform::EntryKind::File && kind != platform::EntryKind::Missing) {
    return platform::path_text_lossy(file.filename());
  }
  for (std::string_view suffix : JOURNAL_FILE_SUFFIXES) {
    std::filesystem::path path = file;
    path += std::string(suffix);
    if (!platform::is_regular_or_absent(path)) {
      return platform::path_text_lossy(path.filename());
    }
  }
  return std::nullopt;
}

// The database file must not be a link: it would let a spool or the registry write (and
// switch to WAL) a database elsewhere. SQLite's no-follow flag refuses a link anywhere in the
// path, so the directory's own links (a home reached through a linked directory) are
// resolved first and only the file itself is judged. SQLite checks only on POSIX; the
// platform check also covers a Windows reparse point.
//
// A connection that may write makes the file itself when it is missing, readable and
// writable by its owner only, before SQLite opens it (SQLite would make it 0644, less the
// umask); SQLite then gives the WAL and its index the database file's mode. A store left
// open to others by an earlier version is narrowed, with its WAL and index, at the same look.
// A file that cannot be made here is left to SQLite, which then says why it cannot open it.
Result<std::filesystem::path> database_path(const std::filesystem::path& file, bool writable) {
  const platform::EntryStatus status = platform::entry_status(file);
  if (status.kind == platform::EntryKind::Link) {
    return std::unexpected(
        Error::store("unable to open database file: it is a link", SQLITE_CANTOPEN_SYMLINK));
  }
  if (auto odd = non_regular_file(file, status.kind)) {
    return std::unexpected(Error::store(*odd + " is not a regular file", SQLITE_CANTOPEN));
  }
  if (writable && status.kind == platform::EntryKind::Missing) {
    (void)platform::create_private_file(file);
  } else if (writable && status.shared) {
    narrow_store_files(file);
  }
  std::error_code ec;
  auto dir = std::filesystem::canonical(file.has_parent_path() ? file.parent_path() : ".", ec);
  // A directory that cannot be resolved is left to SQLite, which then reports why it cannot open.
  if (ec) return file;
  return dir / file.filename();
}

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// SQLite's count of changes to the database that this connection has seen: another
// connection's commit raises it the next time this one starts reading, which a statement
// waiting for a lock does at every retry.
unsigned int data_version(sqlite3* db) {
  unsigned int version = 0;
  // Unanswered, the version stays 0 and never changes: the wait then ends at the busy timeout.
  sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

// Failures that mean "another connection is in the way", after which a statement that has
// changed nothing can simply run again.
bool lock_conflict(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_PROTOCOL;
}

// Decides, after each lock conflict of one statement, whether to try it again: until the
// busy timeout has passed, and beyond it for as long as other connections keep committing
// (each commit starts the timeout again), up to BUSY_PATIENCE in all. Under heavy load the
// lock passes from writer to writer and one waiter can miss it for longer than the busy
// timeout although waiting on succeeds; only a lock held with no commit for the whole
// timeout is given up on.
class LockWait {
 public:
  explicit LockWait(sqlite3* db)
      : db_(db),
        give_up_(Clock::now() + Connection::BUSY_PATIENCE),
        quiet_until_(Clock::now() + Connection::BUSY_TIMEOUT),
        seen_version_(data_version(db)) {}

  bool again() {
    auto now = Clock::now();
    if (now < quiet_until_) return true;
    unsigned int version = data_version(db_);
    if (version == seen_version_ || now >= give_up_) return false;
    seen_version_ = version;
    quiet_until_ = std::min(now + Connection::BUSY_TIMEOUT, give_up_);
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  sqlite3* db_;
  Clock::time_point give_up_;
  Clock::time_point quiet_until_;
  unsigned int seen_version_;
};

// SQLite's own busy timeout sleeps 1, 2, 5, 10 ... ms between its tries for a lock, whatever
// holds it. vyn's writers hold a spool's or the registry's write lock for one short
// transaction, about one sync of the WAL, so a waiter that slept a millisecond has mostly
// slept past the moment it was let go. This wait tries again after a few tens of
// microseconds at first, and no more than every millisecond later on, up to the same
// BUSY_TIMEOUT. SQLite calls it with `tries` 0 at the first conflict of each wait; a
// connection belongs to one thread, which waits for one lock at a time.
thread_local std::chrono::steady_clock::time_point lock_wait_began;

// The pause before the next try, after `tries` tries: 25 µs, doubling every 8 tries, 1 ms at
// most.
void pause_before_try(int tries) {
  using std::chrono::microseconds;
  std::this_thread::sleep_for(
      std::min(microseconds(25 << std::min(tries / 8, 6)), microseconds(1000)));
}

int wait_for_lock(void*, int tries) {
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) lock_wait_began = now;
  if (now - lock_wait_began >= Connection::BUSY_TIMEOUT) return 0;
  pause_before_try(tries);
  return 1;
}

void wait_for_locks(sqlite3* db) { sqlite3_busy_handler(db, wait_for_lock, nullptr); }

// After a commit that left the WAL at `frames` pages: once it is long, its pages go into the
// database file and the WAL is cut to nothing. SQLite's own automatic checkpoint copies the
// pages but leaves the WAL as long as it was, to be reused from its start by this
// connection's next write, which a process that writes once never makes; and a process that
// opens a store no one else has open rebuilds the WAL's index by reading all of it. The cut
// waits for no one: a reader or writer in the way makes it give up until the next commit.
void cut_wal(sqlite3* db, const char* name) {
  sqlite3_busy_handler(db, nullptr, nullptr);
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  wait_for_locks(db);
}

int cut_long_wal(void*, sqlite3* db, const char* name, int frames) {
  if (frames >= WAL_CHECKPOINT_PAGES) cut_wal(db, name);
  return SQLITE_OK;
}

// Keeps the WAL and its index when the connection closes and skips the checkpoint at close
// (see open_store), but keeps the WAL short (cut_long_wal). The first two settings are hints:
// a SQLite that ignores them only costs time.
void keep_wal(sqlite3* db) {
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(db, cut_long_wal, nullptr);
}

}  // namespace

// ---- Connection ----

void narrow_store_files(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto name = file;
    name += suffix;
    (void)platform::narrow_to_owner(name);
  }
}

Result<Connection> Connection::open(const std::filesystem::path& file) {
  return and_then(database_path(file, true), [](const std::filesystem::path& path) {
    return open_resolved(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  });
}

Result<Connection> Connection::open_reader(const std::filesystem::path& file) {
  return and_then(database_path(file, false), [](const std::filesystem::path& path) {
    return open_resolved(path, SQLITE_OPEN_READONLY);
  });
}

Result<Connection> Connection::open_resolved(const std::filesystem::path& path, int flags) {
  // SQLite takes a UTF-8 file name on every platform.
  auto name = platform::path_text(path);
  if (!name) {
    return std::unexpected(Error::store(
        "unable to open database file: the path is not valid Unicode", SQLITE_CANTOPEN));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name->c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (db != nullptr) {
    sqlite3_extended_result_codes(db, 1);
    wait_for_locks(db);
    keep_wal(db);
  }
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, db != nullptr ? sqlite3_extended_errcode(db) : rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

Result<Connection> Connection::open_store(const std::filesystem::path& file,
                                          std::int32_t schema_mark,
                                          const std::function<Result<void>(Connection&)>& build) {
  auto db = open(file);
  if (!db) return db;
  // Cheap where the file is in WAL mode already (a look at the header), and the read that
  // loads the schema, which every later statement needs anyway.
  if (auto journal = db->execute(PRAGMA_WAL); !journal) return std::unexpected(journal.error());
  if (schema_mark != 0 && db->has_schema_mark(schema_mark)) return db;
  auto built = build(*db);
  // The mark is a number of the code's own, never data.
  if (built && schema_mark != 0) {
    built = db->execute("PRAGMA application_id = " + std::to_string(schema_mark));
  }
  if (!built) return std::unexpected(built.error());
  // The schema's pages go into the file at once: they would otherwise stay in the WAL, which
  // every later process that opens the store alone reads whole to rebuild its index.
  cut_wal(db->db_, "main");
  return db;
}

Result<Connection> Connection::open_store(const std::filesystem::path& file,
                                          std::initializer_list<std::string_view> schema) {
  return open_store(file, 0, [&](Connection& db) { return db.execute_each(schema); });
}

bool Connection::has_schema_mark(std::int32_t schema_mark) {
  auto query = prepare(PRAGMA_SCHEMA_MARK);
  if (!query) return false;
  auto row = query->step();
  if (!row || !*row) return false;
  auto mark = query->column_int64(0);
  return mark && *mark == schema_mark;
}

Result<void> Connection::checkpoint_passive() {
  int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && !lock_conflict(rc)) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Nothing to report: close_v2 succeeds even with statements still open (it closes once they
// are finalized), and every change was committed by its own statement.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<void> Connection::execute(std::string_view sql) {
  return and_then(prepare(sql), [](Statement statement) { return statement.run(); });
}

Result<void> Connection::execute_each(std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) {
    if (auto done = execute(sql); !done) return done;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(Error::store("statement too long", SQLITE_TOOBIG));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  if (stmt == nullptr) {
    return std::unexpected(Error::store("empty statement", SQLITE_MISUSE));
  }
  return Statement(db_, stmt);
}

Result<std::optional<std::string>> Connection::read_value(
    const char* table, const char* column, std::int64_t rowid,
    const std::function<bool(std::size_t)>& admit) {
  auto value = open_value(table, column, rowid);
  if (!value) return std::unexpected(value.error());
  const auto size = static_cast<std::size_t>(value->size());
  if (!admit(size)) return std::optional<std::string>{};
  auto read = value->read_start(size);
  if (!read) return std::unexpected(read.error());
  return std::optional<std::string>{std::move(*read)};
}

Result<void> Connection::begin(bool write) { return execute(write ? "BEGIN IMMEDIATE" : "BEGIN"); }

Result<void> Connection::finish(Finish how) {
  return execute(how == Finish::Commit ? "COMMIT" : "ROLLBACK");
}

Result<void> Connection::begin_savepoint() { return execute("SAVEPOINT step"); }

// A savepoint taken back is released too, so that it leaves no name behind.
Result<void> Connection::end_savepoint(SavepointEnd how) {
  if (how == SavepointEnd::TakeBack) {
    if (auto undone = execute("ROLLBACK TO step"); !undone) return undone;
  }
  return execute("RELEASE step");
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::file_has_moved() const {
  int moved = 0;
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

Result<Connection::ValueReader> Connection::open_value(const char* table, const char* column,
                                                       std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db_, rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(error));
  }
  return ValueReader(db_, blob);
}

Connection::ValueReader::ValueReader(ValueReader&& other) noexcept
    : db_(other.db_), blob_(std::exchange(other.blob_, nullptr)) {}

Connection::ValueReader::~ValueReader() { sqlite3_blob_close(blob_); }

std::int64_t Connection::ValueReader::size() const { return sqlite3_blob_bytes(blob_); }

Result<std::string> Connection::ValueReader::read_start(std::size_t length) {
  std::string start(std::min<std::size_t>(length, static_cast<std::size_t>(size())), '\0');
  int rc = sqlite3_blob_read(blob_, start.data(), static_cast<int>(start.size()), 0);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return start;
}

Error Connection::last_error() const {
  return sqlite_error(db_, db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// finalize repeats the last step's failure, which step() has already returned.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<void> Statement::bind_borrowed(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  LockWait wait(db_);
  for (int tries = 0;; ++tries) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      has_rows_ = true;
      return true;
    }
    if (rc == SQLITE_DONE) {
      has_rows_ = false;
      return false;
    }
    // SQLite returns SQLITE_BUSY at once, without its busy handler, where waiting could
    // deadlock: several connections switching a new database to WAL together, or one
    // running WAL recovery. Every statement here runs on its own (autocommit), so one that
    // failed before producing a row has changed nothing and can simply run again.
    if (!lock_conflict(rc) || has_rows_ || !wait.again()) {
      has_rows_ = false;
      return std::unexpected(sqlite_error(db_, rc));
    }
    // reset repeats the lock conflict just seen; the statement runs again all the same.
    sqlite3_reset(stmt_);
    pause_before_try(tries);
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  has_rows_ = false;
}

Result<void> Statement::run() {
  Result<bool> row = step();
  while (row && *row) row = step();
  if (!row) return std::unexpected(row.error());
  return {};
}

namespace {

Error conversion_error(sqlite3_stmt* stmt, int index, int actual, const char* wanted) {
  const char* name = sqlite3_column_name(stmt, index);
  return Error::corrupt(std::string("column ") + std::to_string(index) + " (" +
                        (name != nullptr ? name : "?") + ") holds " + storage_type_name(actual) +
                        ", not " + wanted);
}

}  // namespace

Result<std::int64_t> Statement::column_int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER)
    return std::unexpected(conversion_error(stmt_, index, type, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string> Statement::column_text(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return std::unexpected(conversion_error(stmt_, index, type, "TEXT"));
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

}  // namespace vyn
