// A thin RAII layer over SQLite's C API, shared by the spool and the registry.
//
// Connection closes itself; Statement finalizes itself. Typed column reads check the
// value's storage type instead of letting SQLite coerce it: a TEXT pid is not a number and
// an INTEGER address is not text. Statements are fixed texts with numbered parameters; no
// SQL is ever built from data. A Connection and its Statements belong to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vyn {

// The failure of a spool or registry operation.
struct StoreError {
  enum class Kind { Sqlite, Conversion, Io };
  Kind kind = Kind::Sqlite;
  int code = 0;         // SQLite's extended result code (Sqlite), else 0
  std::string message;  // SQLite's message, the conversion failure, or the I/O failure
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

class Statement;

class Connection {
 public:
  // How long a connection waits for another connection's lock.
  static constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};
  // A statement whose wait saw other connections commit waits on past BUSY_TIMEOUT (the lock
  // is changing hands, not held), but never longer than this in all.
  static constexpr std::chrono::milliseconds BUSY_PATIENCE{60000};

  // Opens `file` read-write-create, with extended result codes on and a 5000 ms busy
  // timeout in force from the start. Refuses a `file` that is itself a link (links among
  // its directories are fine).
  static StoreResult<Connection> open(const std::filesystem::path& file);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement (or pragma) to completion, discarding any rows.
  StoreResult<void> execute(std::string_view sql);
  StoreResult<Statement> prepare(std::string_view sql);

  StoreError last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  StoreResult<void> bind(int index, std::string_view text);
  StoreResult<void> bind(int index, std::int64_t value);

  // Advances to the next row: true for a row, false when done. A statement that finds the
  // database locked before its first row is tried again until the busy timeout has passed,
  // also where SQLite itself declines to wait (see db.cc). While other connections keep
  // committing, each commit starts the busy timeout again (up to BUSY_PATIENCE): under heavy
  // load the lock passes from writer to writer and a waiter can miss it for a long time,
  // yet waiting on succeeds. Only a lock held with no commit for the whole busy timeout
  // fails.
  StoreResult<bool> step();

  // Columns are numbered from 0. The read fails (Kind::Conversion) unless the stored value
  // has that type.
  StoreResult<std::int64_t> column_int64(int index) const;
  StoreResult<std::string> column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool has_rows_ = false;  // a row has been returned since the statement started
};

}  // namespace vyn
