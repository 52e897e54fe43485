/*
 * Checks the SQLite wrapper against real database files in a temporary directory. A connection
 * prepares or executes SQL, values are bound to numbered parameters, and a statement is stepped
 * before its columns are read. Failures come back as error values with a code, SQLite's own number
 * and a message, and and_then carries them through a chain of calls.
 */
#include "common/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/home.h"

namespace vyn {
namespace {

using test::TempDir;

TEST(Db, TypedReadsRefuseOtherStorageTypes) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db) << db.error().message;
  // One row with each kind of value the reads must tell apart. SQLite itself would convert '7' to
  // the number 7 on an integer read; the wrapper reports Corrupt instead.
  auto query = db->prepare("SELECT 42, 'text', 1.5, NULL, '7'");
  ASSERT_TRUE(query);
  // A result that holds an error equals neither true nor false, so this also fails if the step
  // went wrong.
  ASSERT_EQ(query->step(), true);

  EXPECT_EQ(query->column_int64(0), 42);
  EXPECT_EQ(query->column_text(1), "text");
  for (int column : {1, 2, 3, 4}) {
    auto number = query->column_int64(column);
    ASSERT_FALSE(number) << column;
    EXPECT_EQ(number.error().code, ErrorCode::Corrupt);
  }
  for (int column : {0, 2, 3}) {
    auto text = query->column_text(column);
    ASSERT_FALSE(text) << column;
    EXPECT_EQ(text.error().code, ErrorCode::Corrupt);
  }
  EXPECT_EQ(query->step(), false);
}

TEST(Db, BoundTextKeepsEmbeddedBytes) {
  TempDir dir;
  auto db = Connection::open(dir.path() / "t.db");
  ASSERT_TRUE(db);
  auto query = db->prepare("SELECT ?1, ?2");
  ASSERT_TRUE(query);
  // The length is given because a plain C string would end at the zero byte, leaving only "a".
  const std::string text("a\0b\xc3\xa9", 5);
  ASSERT_TRUE(query->bind(1, text));
  // This is -(2^53 + 1), which a double cannot hold, so a detour through floating point would
  // change it.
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
  // The low byte of an extended SQLite code is its primary code.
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
  auto count = db->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), true);
  // Only the row from the first insert exists, so ("y", 8) was not stored with the surplus value
  // ignored.
  EXPECT_EQ(count->column_int64(0), 1);
}

TEST(Db, AndThenPassesTheFirstErrorOnUnchanged) {
  bool ran = false;
  Result<int> failed = std::unexpected(Error::io("first"));
  auto chained = and_then(std::move(failed), [&](int) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().message, "first");
  EXPECT_FALSE(ran);
  // The success path: 21 is passed to the function, which returns 42.
  auto doubled = and_then(Result<int>(21), [](int n) -> Result<int> { return 2 * n; });
  EXPECT_EQ(doubled, 42);
}

}  // namespace
}  // namespace vyn
