// A thin RAII layer over SQLite's C API, shared by the spool and the registry.
//
// Connection closes itself; Statement finalizes itself. Typed column reads check the
// value's storage type instead of letting SQLite coerce it: a TEXT pid is not a number and
// an INTEGER address is not text. Statements are fixed texts with numbered parameters; no
// SQL is ever built from data. A Connection and its Statements belong to one thread.
//
// Every call returns its result or an Error (ErrorCode::Store with SQLite's extended result
// code, or Corrupt for a value of the wrong type) and never throws. The calls that take
// parameter values bind them to ?1, ?2, ... in order and stop at the first failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace vyn {

class Statement;

class Connection {
 public:
  // How long a connection waits for another connection's lock.
  static constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};
  // A statement whose wait saw other connections commit waits on past BUSY_TIMEOUT (the lock
  // is changing hands, not held), but never longer than this in all.
  static constexpr std::chrono::milliseconds BUSY_PATIENCE{60000};

  // Opens `file` read-write-create, with extended result codes on and a wait for other
  // connections' locks of up to BUSY_TIMEOUT in force from the start (retrying within tens
  // of microseconds at first, where SQLite's own busy timeout sleeps whole milliseconds). Refuses a
  // `file` that is itself a link (links among its directories are fine). Like every connection
  // here, it keeps the WAL when it closes (see open_store). A new file is its owner's alone (0600),
  // as SQLite then makes its WAL and index; an existing one that the group or others could reach is
  // narrowed to that first, with them (narrow_store_files).
  static Result<Connection> open(const std::filesystem::path& file);

  // Opens `file` as one of vyn's stores (the spool, the registry): as open() does, then the
  // WAL journal, then the store's schema. A store keeps a mark of the schema it was built
  // with, `schema_mark`, in its header (SQLite's application id, which nothing else here
  // uses): a file that has it is used as it is, with no schema statement run on it, so a
  // process that opens its stores once, as most do, pays for one read of the header
  // instead. Any other file (new, empty, or from an older version) gets `build`, which
  // makes what is missing (every statement of it must hold on a file that has some or all
  // of it already), and then the mark. A failure closes the connection again.
  //
  // The WAL and its index (`-wal`, `-shm` beside the file) are kept when the connection
  // closes, and closing checkpoints nothing: most connections are short-lived processes,
  // which would otherwise create both files, sync them and delete them again each time.
  // SQLite's automatic checkpoint (once the WAL passes 1000 pages) or checkpoint_passive()
  // moves committed pages into the database file.
  static Result<Connection> open_store(const std::filesystem::path& file, std::int32_t schema_mark,
                                       const std::function<Result<void>(Connection&)>& build);
  // The same for a store without a mark, built by `schema` alone: statements run in turn at
  // every open, whose failure fails it.
  static Result<Connection> open_store(const std::filesystem::path& file,
                                       std::initializer_list<std::string_view> schema);

  // Opens an existing `file` read-only, for a reader that only queries: no journal change,
  // no schema statements (nothing to parse), and, like open_store, the WAL kept on close.
  // A database in WAL mode is read through its WAL as usual.
  static Result<Connection> open_reader(const std::filesystem::path& file);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement (or pragma) to completion, discarding any rows.
  Result<void> execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // The same with `values` (text or 64-bit integers) bound to ?1, ?2, ... in order. The
  // statement ends within the call, so texts are bound where they are, not copied: a body of
  // megabytes is not held twice while it is stored.
  template <typename... Values>
  Result<void> execute(std::string_view sql, const Values&... values);
  template <typename... Values>
  Result<Statement> prepare(std::string_view sql, const Values&... values);

  // Copies committed pages from the WAL into the database file as far as no reader needs
  // them, without waiting for any lock. A checkpoint another connection is running is no
  // failure.
  Result<void> checkpoint_passive();

  // The bytes of the TEXT or BLOB value in `column` of row `rowid` of `table` (fixed names,
  // never data), read straight into one string through SQLite's incremental I/O: SQLite
  // makes no copy of its own of the whole value first, as a column read does. `admit` is
  // told the value's size before anything is read; a false answer reads nothing and returns
  // no string. A connection inside a read (a statement on a row) reads within it.
  Result<std::optional<std::string>> read_value(const char* table, const char* column,
                                                std::int64_t rowid,
                                                const std::function<bool(std::size_t)>& admit);

  // Runs `step` (a call returning a Result) as one write transaction: BEGIN IMMEDIATE takes
  // the write lock first (waiting for it as any statement waits, see Statement::step), then
  // `step` runs and its success is committed; a failure of `step` or of the commit rolls
  // everything back and is returned. Called inside a transaction already open on this
  // connection, `step` simply runs as part of it, and the outer transaction decides.
  template <typename Step>
  auto write_transaction(Step&& step) -> std::invoke_result_t<Step&>;
  // The same as one read transaction (BEGIN ... COMMIT): every statement of `step` reads the
  // database as of one moment. A commit that fails ends the read by a rollback instead.
  template <typename Step>
  auto read_transaction(Step&& step) -> std::invoke_result_t<Step&>;
  // Runs `step` (returning a Result) within a savepoint of the transaction open on this
  // connection: a failure takes back what `step` did, and only that, and is returned; the
  // transaction goes on either way.
  template <typename Step>
  auto savepoint(Step&& step) -> std::invoke_result_t<Step&>;
  // True while a transaction is open on this connection.
  bool in_transaction() const;

  // The rows the last INSERT, UPDATE or DELETE on this connection changed.
  std::int64_t changes() const;
  // The rowid of the last row this connection inserted (no other connection's).
  std::int64_t last_insert_rowid() const;
  // True when the database file this connection writes is no longer the one at its path (it
  // was renamed or deleted since the open).
  bool file_has_moved() const;

  // An open handle on one TEXT or BLOB value, read a piece at a time (see read_value).
  class ValueReader;
  Result<ValueReader> open_value(const char* table, const char* column, std::int64_t rowid);

  Error last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  enum class Finish { Commit, Rollback };
  enum class SavepointEnd { Release, TakeBack };
  Result<void> begin_savepoint();
  Result<void> end_savepoint(SavepointEnd how);
  Result<void> begin(bool write);
  Result<void> finish(Finish how);
  static Result<Connection> open_resolved(const std::filesystem::path& path, int flags);
  // Runs each statement in turn; the first failure ends the run.
  Result<void> execute_each(std::initializer_list<std::string_view> statements);
  // True when the file's header holds `schema_mark` (see open_store); false for any other
  // value or a failure to read it.
  bool has_schema_mark(std::int32_t schema_mark);
  sqlite3* db_ = nullptr;
};

class Connection::ValueReader {
 public:
  ValueReader(ValueReader&& other) noexcept;
  ValueReader& operator=(ValueReader&&) = delete;
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;
  ~ValueReader();

  std::int64_t size() const;
  // Up to `length` bytes from the value's start.
  Result<std::string> read_start(std::size_t length);

 private:
  friend class Connection;
  ValueReader(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}
  sqlite3* db_;
  sqlite3_blob* blob_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  // Binds `values` to ?1, ?2, ... in order; the first failure ends the binding.
  template <typename... Values>
  Result<void> bind_all(const Values&... values);
  // As bind(), without a copy of `text`, which must stay as it is until the statement is
  // reset, bound anew or destroyed.
  Result<void> bind_borrowed(int index, std::string_view text);
  Result<void> bind_borrowed(int index, std::int64_t value) { return bind(index, value); }
  template <typename... Values>
  Result<void> bind_all_borrowed(const Values&... values);

  // Advances to the next row: true for a row, false when done. A statement that finds the
  // database locked before its first row is tried again until the busy timeout has passed,
  // also where SQLite itself declines to wait (see db.cc). While other connections keep
  // committing, each commit starts the busy timeout again (up to BUSY_PATIENCE): under heavy
  // load the lock passes from writer to writer and a waiter can miss it for a long time,
  // yet waiting on succeeds. Only a lock held with no commit for the whole busy timeout
  // fails.
  Result<bool> step();
  // Steps until the statement is done, discarding any rows.
  Result<void> run();
  // Makes the statement ready to run again (its bindings stay until bound anew).
  void reset();

  // Columns are numbered from 0. The read fails (ErrorCode::Corrupt) unless the stored value
  // has that type.
  Result<std::int64_t> column_int64(int index) const;
  Result<std::string> column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool has_rows_ = false;  // a row has been returned since the statement started
};

// Takes the group's and others' permissions from a database file and from its WAL and WAL
// index beside it (`-wal`, `-shm`), where they exist; failures are ignored.
void narrow_store_files(const std::filesystem::path& file);

template <typename... Values>
Result<void> Statement::bind_all(const Values&... values) {
  Result<void> bound;
  int index = 0;
  (void)((bound = bind(++index, values)) && ...);  // && stops at the first failure
  return bound;
}

template <typename... Values>
Result<void> Statement::bind_all_borrowed(const Values&... values) {
  Result<void> bound;
  int index = 0;
  (void)((bound = bind_borrowed(++index, values)) && ...);
  return bound;
}

template <typename... Values>
Result<Statement> Connection::prepare(std::string_view sql, const Values&... values) {
  auto statement = prepare(sql);
  if (statement) {
    if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  }
  return statement;
}

template <typename Step>
auto Connection::write_transaction(Step&& step) -> std::invoke_result_t<Step&> {
  using Outcome = std::invoke_result_t<Step&>;
  if (in_transaction()) return step();
  if (auto begun = begin(true); !begun) return Outcome(std::unexpect, begun.error());
  Outcome outcome = step();
  if (outcome) {
    if (auto committed = finish(Finish::Commit); !committed) {
      outcome = Outcome(std::unexpect, committed.error());
    }
  }
  if (!outcome) (void)finish(Finish::Rollback);  // nothing more to do when this fails too
  return outcome;
}

template <typename Step>
auto Connection::savepoint(Step&& step) -> std::invoke_result_t<Step&> {
  using Outcome = std::invoke_result_t<Step&>;
  if (auto begun = begin_savepoint(); !begun) return Outcome(std::unexpect, begun.error());
  Outcome outcome = step();
  if (auto ended = end_savepoint(outcome ? SavepointEnd::Release : SavepointEnd::TakeBack);
      !ended && outcome) {
    outcome = Outcome(std::unexpect, ended.error());
  }
  return outcome;
}

template <typename Step>
auto Connection::read_transaction(Step&& step) -> std::invoke_result_t<Step&> {
  using Outcome = std::invoke_result_t<Step&>;
  if (in_transaction()) return step();
  if (auto begun = begin(false); !begun) return Outcome(std::unexpect, begun.error());
  Outcome outcome = step();
  if (!finish(Finish::Commit)) (void)finish(Finish::Rollback);
  return outcome;
}

template <typename... Values>
Result<void> Connection::execute(std::string_view sql, const Values&... values) {
  return and_then(prepare(sql), [&](Statement statement) -> Result<void> {
    if (auto bound = statement.bind_all_borrowed(values...); !bound) return bound;
    return statement.run();
  });
}

}  // namespace vyn
