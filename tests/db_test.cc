/*
 * Exercises the SQLite wrapper against real database files, from single reads and binds up to
 * transactions, store building and lock waits. Tests that touch a database do so in a temporary
 * directory of their own, so they share no state and can run in any order. Calls return a result
 * holding either a value or an error, and the tests compare it with the expected value, so that an
 * error matches neither true nor false. The helpers count_rows and schema_mark_of turn failures
 * into -1, which no expectation here accepts.
 */
#include "common/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "support/home.h"

namespace vyn {
namespace {

using test::TempDir;

TEST(Db, TypedReadsRefuseOtherStorageTypes) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db) << db.error().message;
  auto query = db->prepare("SELECT 42, 'text', 1.5, NULL, '7'");
  ASSERT_TRUE(query);
  // A bare truth test would only say that step() did not fail; comparing with true also requires
  // that there is a row.
  ASSERT_EQ(query->step(), true);

  EXPECT_EQ(query->column_int64(0), 42);
  EXPECT_EQ(query->column_text(1), "text");
  // SQLite's own accessors would convert these values, for example '7' to 7 and 1.5 to 1. The
  // wrapper must report an error instead, even for text that looks like a number.
  for (int column : {1, 2, 3, 4}) {
    auto number = query->column_int64(column);
    ASSERT_FALSE(number) << column;
    EXPECT_EQ(number.error().code, ErrorCode::Corrupt);
  }
  // Column 4 is left out because '7' is text, however numeric it looks.
  for (int column : {0, 2, 3}) {
    auto text = query->column_text(column);
    ASSERT_FALSE(text) << column;
    EXPECT_EQ(text.error().code, ErrorCode::Corrupt);
  }
  // Running out of rows is the value false, not an error.
  EXPECT_EQ(query->step(), false);
}

TEST(Db, BoundTextKeepsEmbeddedBytes) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  auto query = db->prepare("SELECT ?1, ?2");
  ASSERT_TRUE(query);
  // The explicit length keeps all five bytes: a, NUL, b and the two UTF-8 bytes of one accented
  // letter. Without it the string would end at the NUL, after one byte.
  const std::string text("a\0b\xc3\xa9", 5);
  ASSERT_TRUE(query->bind(1, text));
  // This is -(2^53 + 1), which a double cannot hold: a detour through floating point would give
  // back -9007199254740992.
  ASSERT_TRUE(query->bind(2, std::int64_t{-9007199254740993}));
  ASSERT_EQ(query->step(), true);
  EXPECT_EQ(query->column_text(0), text);
  EXPECT_EQ(query->column_int64(1), -9007199254740993);
}

TEST(Db, FailuresCarrySqliteCodeAndMessage) {
  TempDir dir;
  // A directory in place of the file cannot be opened as a database.
  auto opened = Connection::open(dir.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ErrorCode::Store);
  // An extended result code keeps its primary code in the low byte, so the mask accepts any
  // variant of "cannot open".
  EXPECT_EQ(opened.error().store_code & 0xff, SQLITE_CANTOPEN);

  auto db = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  auto bad = db->execute("SELECT * FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().store_code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().message, "no such table: missing");

  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
  auto duplicate = db->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(duplicate);
  // Extended result codes are on.
  EXPECT_EQ(duplicate.error().store_code, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(Db, ValuesBindInOrderAndTheFirstFailureStopsTheStatement) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (a TEXT, b INTEGER)"));
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?1, ?2)", std::string_view("x"), std::int64_t{7}));

  // A third value has no ?3: binding fails there, and the insert never runs.
  auto extra = db->execute("INSERT INTO t VALUES (?1, ?2)", std::string_view("y"), std::int64_t{8},
                           std::int64_t{9});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().store_code, SQLITE_RANGE);

  auto rows = db->prepare("SELECT a, b FROM t WHERE b = ?1", std::int64_t{7});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->step(), true);
  EXPECT_EQ(rows->column_text(0), "x");
  EXPECT_EQ(rows->step(), false);
  // The query above looks only for b = 7, so the whole table is counted to show that the row with
  // "y" was not stored.
  auto count = db->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), true);
  EXPECT_EQ(count->column_int64(0), 1);
}

TEST(Db, AndThenPassesTheFirstErrorOnUnchanged) {
  bool ran = false;
  Result<int> failed = std::unexpected(Error::io("first"));
  // The step returns Result<void> while its input is Result<int>, so the error must pass from one
  // result type to the other.
  auto chained = and_then(std::move(failed), [&](int) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().message, "first");
  EXPECT_FALSE(ran);
  auto doubled = and_then(Result<int>(21), [](int n) -> Result<int> { return 2 * n; });
  EXPECT_EQ(doubled, 42);
}

// Counts the rows of table t as the given connection sees them, its own uncommitted ones included.
// A failed prepare, step or read gives -1, which cannot be taken for an empty table.
std::int64_t count_rows(Connection& db) {
  auto query = db.prepare("SELECT COUNT(*) FROM t");
  if (!query || query->step() != true) return -1;
  return query->column_int64(0).value_or(-1);
}

TEST(Db, AWriteTransactionCommitsWholeOrRollsBackWhole) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  // UNIQUE is what makes the repeated insert below fail. It does not make x the rowid, so the ids
  // are SQLite's own: 1, then 2.
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER UNIQUE)"));
  auto insert = [&](std::int64_t x) { return db->execute("INSERT INTO t VALUES (?1)", x); };

  auto id = db->write_transaction([&]() -> Result<std::int64_t> {
    // The error is wrapped again because insert returns Result<void> and this step returns
    // Result<std::int64_t>.
    if (auto done = insert(1); !done) return std::unexpected(done.error());
    if (auto done = insert(2); !done) return std::unexpected(done.error());
    return db->last_insert_rowid();
  });
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, 2);
  EXPECT_FALSE(db->in_transaction());

  // A failure of the step, here the second insert, undoes the first one too.
  auto failed = db->write_transaction([&]() -> Result<void> {
    if (auto done = insert(3); !done) return done;
    // The value 1 was committed by the first transaction, so this insert fails after 3 went in.
    // The count below stays at 2 only if 3 is undone.
    return insert(1);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().store_code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count_rows(*db), 2);

  ASSERT_TRUE(db->execute("UPDATE t SET x = x + 10"));
  EXPECT_EQ(db->changes(), 2);
}

// Inside a transaction, a write transaction is part of it: it neither commits early nor
// outlives the outer one's rollback.
TEST(Db, AWriteTransactionInsideAnotherIsPartOfIt) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db");
  // A second connection sees only what was committed, so it can tell an early commit from a
  // pending insert.
  auto other = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db && other);
  // In WAL mode a reader is not blocked by an open write transaction; it reads the last committed
  // state.
  ASSERT_TRUE(db->execute("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(db->execute("CREATE TABLE t (x)"));

  auto outer = db->write_transaction([&]() -> Result<void> {
    auto inner = db->write_transaction([&] { return db->execute("INSERT INTO t VALUES (1)"); });
    if (!inner) return inner;
    // These checks are EXPECT and not ASSERT because a fatal assertion returns void, which does
    // not compile in a lambda that returns a result.
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(count_rows(*other), 0) << "the inner transaction committed on its own";
    return std::unexpected(Error::failed("outer step fails"));
  });
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message, "outer step fails");
  EXPECT_EQ(count_rows(*db), 0);
  EXPECT_EQ(count_rows(*other), 0);
}

// A savepoint that fails takes back its own step and nothing else; the transaction goes on.
TEST(Db, ASavepointTakesBackOnlyItsOwnStep) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x)"));
  auto committed = db->write_transaction([&]() -> Result<void> {
    EXPECT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
    auto failed = db->savepoint([&]() -> Result<void> {
      EXPECT_TRUE(db->execute("INSERT INTO t VALUES (2)"));
      return std::unexpected(Error::failed("this step fails"));
    });
    EXPECT_FALSE(failed);
    EXPECT_TRUE(db->in_transaction());
    // The result of this second savepoint becomes the transaction's result, so its success lets
    // the whole commit.
    return db->savepoint([&] { return db->execute("INSERT INTO t VALUES (3)"); });
  });
  ASSERT_TRUE(committed) << committed.error().message;
  auto sum = db->prepare("SELECT SUM(x) FROM t");
  ASSERT_TRUE(sum && sum->step() == true);
  // A sum of 6 would mean that row 2 stayed, and 3 that the failed savepoint took row 1 with it.
  EXPECT_EQ(sum->column_int64(0).value_or(-1), 4) << "rows 1 and 3";
}

// Reads the mark through a plain open, so that looking at it never runs a build. SQLite reports 0
// for a file whose application_id was never set; -1 means the read failed.
std::int64_t schema_mark_of(const std::filesystem::path& file) {
  auto db = Connection::open(file);
  if (!db) return -1;
  auto query = db->prepare("PRAGMA application_id");
  if (!query || query->step() != true) return -1;
  return query->column_int64(0).value_or(-1);
}

// A store built with its mark is opened without its schema statements; one without the
// mark (new, from an older version or whose build failed) is built, and marked only once
// the build succeeded.
TEST(Db, AStoreIsBuiltUntilItCarriesItsSchemaMark) {
  TempDir dir;
  const auto file = dir.path() / "store.db";
  constexpr std::int32_t mark = 0x76790042;
  int builds = 0;
  bool fail_build = true;
  auto build = [&](Connection& db) -> Result<void> {
    // Counts attempts, failed ones included: 1 for the failure, 2 for the first success, 3 for the
    // changed mark.
    ++builds;
    // IF NOT EXISTS is needed because the build for mark + 1 runs over a store that already has
    // the table.
    if (auto made = db.execute("CREATE TABLE IF NOT EXISTS t (x)"); !made) return made;
    if (fail_build) return std::unexpected(Error::failed("cannot build"));
    return {};
  };

  auto failed = Connection::open_store(file, mark, build);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot build");
  EXPECT_EQ(schema_mark_of(file), 0);

  fail_build = false;
  // Only the first pass builds. The other two find the mark and leave builds at 2, while each pass
  // adds one row, which makes the 3 counted below.
  for (int open = 0; open < 3; ++open) {
    auto db = Connection::open_store(file, mark, build);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(builds, 2) << "open " << open;
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(schema_mark_of(file), mark);
  {
    auto db = Connection::open(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(count_rows(*db), 3);
    auto query = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(query && query->step() == true);
    // WAL mode is recorded in the database file, so a connection opened later reports it too.
    EXPECT_EQ(query->column_text(0), "wal");
  }

  // The next version of the schema builds it once more.
  ASSERT_TRUE(Connection::open_store(file, mark + 1, build));
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(schema_mark_of(file), mark + 1);
}

// A writer waits for another connection's write lock while it changes hands, and gives up
// with SQLite's busy error only once it was held without a commit for the whole busy timeout.
TEST(Db, AWriterWaitsForTheWriteLockUpToTheBusyTimeout) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto file = dir.path() / "t.db";
  ASSERT_TRUE(Connection::open_store(file, {"CREATE TABLE t (x)"}));
  auto holder = Connection::open(file);
  auto waiter = Connection::open(file);
  ASSERT_TRUE(holder && waiter);
  auto insert = [&] {
    return waiter->write_transaction([&] { return waiter->execute("INSERT INTO t VALUES (1)"); });
  };
  // One hold ends well within the timeout, the other outlasts it by 1.5 seconds, so that the
  // waiter has given up before the commit.
  for (auto held : {50ms, Connection::BUSY_TIMEOUT + 1500ms}) {
    SCOPED_TRACE(held.count());
    // BEGIN IMMEDIATE takes the write lock at once, and before the thread starts, so the waiter is
    // certain to meet it.
    ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE"));
    std::thread release([&] {
      std::this_thread::sleep_for(held);
      EXPECT_TRUE(holder->execute("COMMIT"));
    });
    auto inserted = insert();
    // The join comes before any assertion that can leave the test, since destroying a joinable
    // thread ends the process. It also ensures that the lock is released before the next round.
    release.join();
    if (held < Connection::BUSY_TIMEOUT) {
      EXPECT_TRUE(inserted) << inserted.error().message;
    } else {
      ASSERT_FALSE(inserted);
      EXPECT_EQ(inserted.error().store_code & 0xff, SQLITE_BUSY);
    }
  }
  // Only the insert of the short hold was stored; the one that timed out left nothing.
  EXPECT_EQ(count_rows(*waiter), 1);
}

}  // namespace
}  // namespace vyn
