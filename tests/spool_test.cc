#include "common/spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "common/history.h"
#include "common/message.h"
#include "common/vynery.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "support/build_paths.h"
#include "support/home.h"
#include "vyn/agent_id.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using test::TempHome;

// The perch directory of agent `id`, resolved as the operations resolve it for a store call.
Result<fs::path> perch_of(const Home& home, std::string_view id) {
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  return std::move(perch->dir);
}

Result<void> enqueue_to(const Home& home, std::string_view id, std::string_view from,
                        std::string_view body) {
  return and_then(perch_of(home, id),
                  [&](const fs::path& dir) { return enqueue_at(dir, from, body); });
}

Result<std::int64_t> pending_of(const Home& home, std::string_view id) {
  return and_then(perch_of(home, id), [](const fs::path& dir) { return pending_count_at(dir); });
}

constexpr std::string_view MESSAGES_SCHEMA =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

std::string query_text(Connection& db, std::string_view sql) {
  auto query = db.prepare(sql);
  EXPECT_TRUE(query) << sql;
  if (!query || query->step() != true) return "<no row>";
  auto text = query->column_text(0);
  return text ? *text : "<not text>";
}

std::int64_t query_int(Connection& db, std::string_view sql) {
  auto query = db.prepare(sql);
  EXPECT_TRUE(query) << sql;
  if (!query || query->step() != true) return -1;
  auto number = query->column_int64(0);
  return number ? *number : -1;
}

void exec(Connection& db, std::string_view sql) {
  auto done = db.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct MessageRow {
  std::string from_id;
  std::string body;
  std::int64_t created_at, ttl_seconds, delivered, deferred;
};

std::vector<MessageRow> rows_of(const fs::path& perch) {
  auto db = Connection::open(perch / "spool.db");
  EXPECT_TRUE(db);
  auto query = db->prepare(
      "SELECT from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages ORDER BY "
      "id");
  EXPECT_TRUE(query);
  std::vector<MessageRow> rows;
  while (query->step() == true) {
    rows.push_back({*query->column_text(0), *query->column_text(1), *query->column_int64(2),
                    *query->column_int64(3), *query->column_int64(4), *query->column_int64(5)});
  }
  return rows;
}

TEST(Spool, FirstUseCreatesPerchAndSchemaInWalMode) {
  TempHome home;
  fs::path perch = home.vynery() / "alpha";

  auto pending = pending_count_at(perch);
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(*pending, 0);
  ASSERT_TRUE(fs::is_regular_file(perch / "spool.db"));

  auto db = Connection::open(perch / "spool.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(query_text(*db, "SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            MESSAGES_SCHEMA);
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM messages"), 0);

  // Every later open succeeds too, though the two column additions now fail each time.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(open_spool(perch));
}

// A spool made before `delivered` and `deferred` existed, reached by a writer's count and by
// the read-only count of list and the doctor alike.
TEST(Spool, OldSpoolGainsDeliveredAndDeferred) {
  using Count = Result<std::int64_t> (*)(const fs::path&);
  for (auto [label, count] : {std::pair<const char*, Count>{"writer", pending_count_at},
                              {"reader", pending_count_if_present}}) {
    SCOPED_TRACE(label);
    TempHome home;
    fs::path perch = home.vynery() / "old";
    fs::create_directories(perch);
    {
      auto db = Connection::open(perch / "spool.db");
      ASSERT_TRUE(db);
      exec(*db,
           "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
           "0)");
      exec(*db,
           "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('b', 'two', "
           "2)");
    }

    auto pending = count(perch);
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ(*pending, 2);
    auto rows = rows_of(perch);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
      EXPECT_EQ(row.delivered, 0);
      EXPECT_EQ(row.deferred, 0);
    }
    // Its indexes are made at the same open, and a later open, which finds the spool's
    // schema mark, keeps them.
    ASSERT_TRUE(open_spool(perch));
    auto db = Connection::open(perch / "spool.db");
    ASSERT_TRUE(db);
    EXPECT_EQ(query_int(*db,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                        "('messages_pending', 'messages_delivered', 'messages_delivered_at')"),
              3);
  }
}

// Names and sizes of every file in `dir`, and the modification times of all but the WAL
// index (readers record in it which part of the WAL they read).
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files_in(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    auto written = name.ends_with("-shm") ? fs::file_time_type{} : entry.last_write_time();
    files[name] = {entry.file_size(), written};
  }
  return files;
}

// Each short-lived writer leaves the WAL and its index in place (closing checkpoints nothing,
// so the next one neither recreates nor syncs them anew), and what it committed is there for
// the next connection. The counts of list and the doctor read it without changing any file.
TEST(Spool, WalStaysBetweenConnectionsAndReadsChangeNoFile) {
  TempHome home;
  fs::path perch = home.vynery() / "kept";
  ASSERT_TRUE(enqueue_at(perch, "a", "one"));
  ASSERT_TRUE(fs::exists(perch / "spool.db-wal"));
  ASSERT_TRUE(fs::exists(perch / "spool.db-shm"));
  ASSERT_TRUE(enqueue_at(perch, "b", "three"));

  const auto before = files_in(perch);
  EXPECT_EQ(pending_count_if_present(perch), 2);
  auto stats = spool_stats_if_present(perch);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->messages, 2);
  EXPECT_EQ(stats->body_length, 8);
  EXPECT_EQ(files_in(perch), before);

  // The rows reach a connection of another kind, and a passive checkpoint moves them into the
  // database file itself.
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  ASSERT_TRUE(checkpoint_spool(*db));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM messages"), 2);
}

// Pending rows have an index of their own, which both claims and the pending count use; a
// receiver's connection commits claims without a sync, every other connection with one.
TEST(Spool, PendingRowsAreIndexedAndReceiversClaimWithoutASync) {
  TempHome home;
  fs::path perch = home.vynery() / "box";
  auto writer = open_spool(perch);
  ASSERT_TRUE(writer) << writer.error().message;
  EXPECT_EQ(query_int(*writer, "PRAGMA synchronous"), 2);  // FULL
  auto reader = open_spool_for_reader(perch);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(query_int(*reader, "PRAGMA synchronous"), 1);  // NORMAL

  for (std::string_view sql :
       {"EXPLAIN QUERY PLAN SELECT id FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 "
        "OR created_at + ttl_seconds >= 5) AND id > 3 ORDER BY id LIMIT 1",
        "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
        "(ttl_seconds <= 0 OR created_at + ttl_seconds >= 5)"}) {
    auto plan = reader->prepare(sql);
    ASSERT_TRUE(plan);
    std::string details;
    while (plan->step() == true) details += plan->column_text(3).value_or("") + "; ";
    EXPECT_NE(details.find("messages_pending"), std::string::npos) << sql << ": " << details;
  }

  ASSERT_TRUE(append_message(*writer, perch, "a", "one"));
  auto claimed = claim_next(*reader);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->body, "one");
  EXPECT_EQ(pending_count_if_present(perch), 0);
}

TEST(Spool, PendingSkipsDeliveredAndExpiredAndCountsTheLastSecond) {
  TempHome home;
  fs::path perch = home.vynery() / "p";
  struct Case {
    std::int64_t age, ttl, delivered;
    bool pending;
  };
  const Case cases[] = {
      {0, 0, 1, false},        // delivered
      {1000000, 0, 0, true},   // never expires
      {1000000, -5, 0, true},  // negative ttl: never expires
      {60, 60, 0, true},       // the expiry second itself still counts
      {61, 60, 0, false},      // expired
      {-30, 10, 0, true},      // created in the future
  };
  // The boundary case needs the clock to stay within one second across setup and count.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(perch);
    auto db = open_spool(perch);
    ASSERT_TRUE(db);
    auto before = *now_secs();
    std::int64_t expected = 0;
    for (const auto& c : cases) {
      auto insert = db->prepare(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
          "VALUES ('x', 'y', ?1, ?2, ?3)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind(1, before - c.age));
      ASSERT_TRUE(insert->bind(2, c.ttl));
      ASSERT_TRUE(insert->bind(3, c.delivered));
      ASSERT_EQ(insert->step(), false);
      expected += c.pending ? 1 : 0;
    }
    auto pending = pending_count_at(perch);
    if (*now_secs() != before) continue;
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, expected);
    return;
  }
  FAIL() << "the clock kept moving";
}

// Bodies read only as far as shown: cut at the end of a character, never inside one, with the
// whole body's length in bytes; delivered rows are skipped and a body that is not text fails.
TEST(Spool, PendingPrefixesCutBodiesAtACharactersEnd) {
  TempHome home;
  fs::path perch = home.vynery() / "p";
  const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
  const std::string long_body = "ab" + euro + euro + "cd";
  ASSERT_TRUE(enqueue_at(perch, "x", "short"));
  ASSERT_TRUE(enqueue_at(perch, "x", long_body));
  ASSERT_TRUE(enqueue_at(perch, "y", "four"));
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  exec(*db, "UPDATE messages SET delivered = 1 WHERE body = 'short'");

  auto parts = peek_pending_prefix(*db, std::nullopt, 4);
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].message.body, "ab" + euro + euro);
  EXPECT_TRUE((*parts)[0].cut);
  EXPECT_EQ((*parts)[0].body_bytes, static_cast<std::int64_t>(long_body.size()));
  EXPECT_EQ((*parts)[1].message.body, "four") << "exactly the limit is not cut";
  EXPECT_FALSE((*parts)[1].cut);
  EXPECT_EQ((*parts)[1].message.from, "y");
  EXPECT_EQ(peek_pending_prefix(*db, 1, 4)->size(), 1u);
  EXPECT_EQ(*pending_count(*db), 2);
  EXPECT_EQ(peek_pending_prefix(*db, std::nullopt, 3)->at(0).message.body, "ab" + euro);

  exec(*db, "INSERT INTO messages (from_id, body, created_at) VALUES ('z', x'00ff', 0)");
  auto blob = peek_pending_prefix(*db, std::nullopt, 4);
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().message.find("not text"), std::string::npos) << blob.error().message;
  // The read ended its transaction: the connection still writes.
  exec(*db, "DELETE FROM messages WHERE from_id = 'z'");
}

constexpr const char* CHILD_PERCH = "VYN_SPOOL_TEST_PERCH";

// The most this process has held resident, in KiB (Linux); nothing where the system does not say.
std::optional<long> peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Run only as a child of the test below: reads the pending prefixes of the perch it names and
// prints how far its peak resident memory rose meanwhile.
TEST(SpoolChild, DISABLED_ReadPrefixes) {
  auto perch = platform::get_env(CHILD_PERCH);
  if (!perch) GTEST_SKIP() << "only run by the huge body test";
  auto db = open_spool(*perch);
  ASSERT_TRUE(db);
  const long before = peak_resident_kib().value_or(0);
  auto parts = peek_pending_prefix(*db, std::nullopt, 20000);
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_TRUE(parts->front().cut);
  EXPECT_EQ(parts->front().message.body.size(), 20000u);
  std::printf("rose by %ld KiB\n", peak_resident_kib().value_or(0) - before);
}

TEST(Spool, APendingPrefixReadsAHugeBodyOnlyAsFarAsShown) {
  if (!peak_resident_kib()) GTEST_SKIP() << "no peak resident memory to read here";
  TempHome home;
  const fs::path perch = home.vynery() / "big";
  {
    auto db = open_spool(perch);
    ASSERT_TRUE(db);
    // 64 MiB, made by SQLite itself: this process never holds it.
    exec(*db,
         "INSERT INTO messages (from_id, body, created_at) "
         "VALUES ('x', printf('%.*c', 67108864, 'x'), 0)");
  }
  test::ScopedEnv named(CHILD_PERCH, perch.string());
  auto ran = platform::run_child(
      platform::Command::program(
          VYN_TESTS_BINARY,
          {"--gtest_filter=SpoolChild.DISABLED_ReadPrefixes", "--gtest_also_run_disabled_tests"}),
      {.error_stream = platform::ErrorStream::Capture});
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  long rose = -1;
  const auto at = ran->out.find("rose by ");
  ASSERT_NE(at, std::string::npos) << ran->out;
  rose = std::stol(ran->out.substr(at + 8));
  EXPECT_LT(rose, 16 * 1024) << "the 64 MiB body was read whole";
}

TEST(Spool, EnqueueStoresTheMessageAsGivenAndMarksThePerch) {
  TempHome home;
  fs::path perch = home.vynery() / "alpha";
  test::write_file(perch / ".has-messages", "stale contents");

  auto before = *now_secs();
  ASSERT_TRUE(enqueue_at(perch, " bob ", "  line one\nline two  "));
  ASSERT_TRUE(enqueue_at(perch, "", ""));
  auto after = *now_secs();

  auto rows = rows_of(perch);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, " bob ");
  EXPECT_EQ(rows[0].body, "  line one\nline two  ");
  EXPECT_EQ(rows[1].from_id, "");
  EXPECT_EQ(rows[1].body, "");
  for (const auto& row : rows) {
    EXPECT_GE(row.created_at, before);
    EXPECT_LE(row.created_at, after);
    EXPECT_EQ(row.ttl_seconds, 0);
    EXPECT_EQ(row.delivered, 0);
    EXPECT_EQ(row.deferred, 0);
  }
  ASSERT_TRUE(fs::is_regular_file(perch / ".has-messages"));
  EXPECT_EQ(file_content(perch / ".has-messages"), "");
}

TEST(Spool, StatsCountEveryRowAndCharactersNotBytes) {
  TempHome home;
  fs::path perch = home.vynery() / "s";
  auto empty = spool_stats_at(perch);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->messages, 0);
  EXPECT_EQ(empty->body_length, 0);

  ASSERT_TRUE(enqueue_at(perch, "a", "h\xc3\xa9llo"));  // five characters, six bytes
  {
    auto db = open_spool(perch);
    ASSERT_TRUE(db);
    exec(*db,
         "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('b', 'ab', 0, 1)");
    exec(*db,
         "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('c', 'xyz', 0, 1)");
  }
  auto stats = spool_stats_at(perch);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->messages, 3);
  EXPECT_EQ(stats->body_length, 5 + 2 + 3);
  EXPECT_EQ(pending_count_at(perch), 1);
}

TEST(Spool, AnIdResolvesToItsPerchsSpool) {
  TempHome home;
  const Home layout = home.layout();
  ASSERT_TRUE(enqueue_to(layout, "alpha-w3", "me", "to a worker"));
  ASSERT_TRUE(enqueue_to(layout, "alpha", "me", "to the parent"));
  fs::path worker = home.vynery() / "alpha" / "nested" / "alpha-w3";
  EXPECT_EQ(rows_of(worker).size(), 1u);
  EXPECT_FALSE(fs::exists(home.vynery() / "alpha-w3"));
  EXPECT_EQ(pending_of(layout, "alpha-w3"), 1);
  EXPECT_EQ(pending_of(layout, "alpha"), 1);
  auto stats = spool_stats_at(*perch_of(layout, "alpha"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->messages, 1);
  EXPECT_EQ(stats->body_length, 13);
}

TEST(Spool, InvalidIdFailsAndTouchesNothing) {
  TempHome home;
  const Home layout = home.layout();
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "a:b", "..-w1"}) {
    auto queued = enqueue_to(layout, id, "me", "hello");
    ASSERT_FALSE(queued) << id;
    EXPECT_EQ(queued.error().code, ErrorCode::InvalidId) << id;
    EXPECT_FALSE(pending_of(layout, id)) << id;
  }
  EXPECT_FALSE(fs::exists(home.home() / "a"));
  EXPECT_FALSE(fs::exists(home.home().parent_path() / "b"));
  EXPECT_FALSE(fs::exists(home.home() / "spool.db"));
  EXPECT_FALSE(fs::exists(home.vynery() / "spool.db"));
}

TEST(Spool, StoreFailuresAreReportedAsErrors) {
  TempHome home;
  // A file where the perch's parent should be: the directory cannot be made.
  test::write_file(home.vynery() / "blocker", "x");
  auto blocked = enqueue_at(home.vynery() / "blocker" / "perch", "a", "b");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::Io);
  EXPECT_FALSE(blocked.error().message.empty());

  // A spool.db of random bytes is not a database: SQLite's own error comes back.
  fs::path perch = home.vynery() / "corrupt";
  std::mt19937 random(7);
  std::string noise(8192, '\0');
  for (auto& byte : noise) byte = static_cast<char>(random());
  test::write_file(perch / "spool.db", noise);
  auto queued = enqueue_at(perch, "a", "b");
  auto pending = pending_count_at(perch);
  auto stats = spool_stats_at(perch);
  ASSERT_FALSE(queued);
  ASSERT_FALSE(pending);
  ASSERT_FALSE(stats);
  for (const auto& error : {queued.error(), pending.error(), stats.error()}) {
    EXPECT_EQ(error.code, ErrorCode::Store);
    EXPECT_EQ(error.store_code, SQLITE_NOTADB);
    EXPECT_EQ(error.message, "file is not a database");
  }
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));
}

TEST(Spool, ReadsIfPresentCreateNothingAndReportUnreadableSpools) {
  TempHome home;
  const fs::path missing_perch = home.vynery() / "gone";
  const fs::path bare_perch = home.vynery() / "bare";
  fs::create_directories(bare_perch);
  for (const fs::path& perch : {missing_perch, bare_perch}) {
    EXPECT_EQ(pending_count_if_present(perch), 0);
    auto stats = spool_stats_if_present(perch);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->messages, 0);
    EXPECT_EQ(stats->body_length, 0);
    EXPECT_FALSE(fs::exists(perch / "spool.db"));
  }
  EXPECT_FALSE(fs::exists(missing_perch));

  const fs::path full = home.vynery() / "full";
  ASSERT_TRUE(enqueue_at(full, "a", "four"));
  EXPECT_EQ(pending_count_if_present(full), 1);
  auto stats = spool_stats_if_present(full);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->body_length, 4);

  const fs::path corrupt = home.vynery() / "corrupt";
  test::write_file(corrupt / "spool.db", std::string(4096, 'z'));
  auto pending = pending_count_if_present(corrupt);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().store_code, SQLITE_NOTADB);
  EXPECT_FALSE(spool_stats_if_present(corrupt));
}

// ---- Several processes appending to the same spools at once ----

constexpr const char* CHILD_TAG = "VYN_SPOOL_TEST_TAG";
constexpr const char* CHILD_COUNT = "VYN_SPOOL_TEST_COUNT";
constexpr int TARGETS = 40;

std::string target_name(int n) { return "busy-" + std::to_string(n); }

// Run only as a child of the test below, which sets the variables. It waits for the file
// "go" in DWY_HOME, so that all children meet the new spools at the same moment, then
// appends COUNT messages "<TAG>-<n>", message n to the target n % TARGETS.
// The receiving calls: a claim takes the oldest pending row and marks it in the same
// statement; expired and delivered rows are never taken; a peek takes nothing.
TEST(Spool, ClaimsTakeTheOldestPendingMessageOnce) {
  TempHome home;
  fs::path perch = home.vynery() / "box";
  auto db = open_spool(perch);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(highest_id(*db).value_or(-1), 0);
  exec(*db,
       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
       "('x', 'taken before', 1, 0, 1), ('x', 'expired', 1, 60, 0)");
  std::vector<std::int64_t> ids;
  for (auto [from, body] :
       {std::pair{"alice", "a1"}, {"bob", "b1"}, {"alice", "a2"}, {"", "anon"}}) {
    auto id = append_message(*db, perch, from, body);
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 5, 6}));
  EXPECT_EQ(highest_id(*db).value_or(-1), 6);
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));

  auto peeked = peek_pending(*db, 2);
  ASSERT_TRUE(peeked);
  ASSERT_EQ(peeked->size(), 2u);
  EXPECT_EQ((*peeked)[0].body, "a1");
  EXPECT_EQ((*peeked)[1].body, "b1");

  auto from_alice = claim_next_from(*db, "alice", 3);  // after a1: a2
  ASSERT_TRUE(from_alice && *from_alice);
  EXPECT_EQ((*from_alice)->id, 5);
  auto none = claim_next_from(*db, "carol", 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::vector<std::string> taken;
  for (;;) {
    auto next = claim_next(*db);
    ASSERT_TRUE(next) << next.error().message;
    if (!*next) break;
    taken.push_back((*next)->from + ":" + (*next)->body);
    EXPECT_GT((*next)->created_at, 1);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"alice:a1", "bob:b1", ":anon"}));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 1);  // expired
  EXPECT_EQ(peek_pending(*db)->size(), 0u);
}

// Messages stored together share one commit; one whose store fails leaves nothing of itself
// (its row and its key) and the others are stored, a key stored earlier once.
TEST(Spool, MessagesStoredTogetherFailOneByOne) {
  TempHome home;
  fs::path perch = home.vynery() / "box";
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->execute("CREATE TEMP TRIGGER poison BEFORE INSERT ON messages WHEN NEW.body = 'poison' "
                  "BEGIN SELECT RAISE(ABORT, 'poisoned'); END"));
  const std::string earlier_key = new_message_key();
  ASSERT_TRUE(store_message(*db, perch, {"alice", "earlier", earlier_key}));
  fs::remove(perch / ".has-messages");

  const std::string first_key = new_message_key(), poison_key = new_message_key();
  const std::vector<OutgoingMessage> batch{{"alice", "first", first_key},
                                           {"alice", "poison", poison_key},
                                           {"alice", "earlier", earlier_key},
                                           {"alice", "last"}};
  auto stored = store_messages(*db, perch, batch);
  ASSERT_EQ(stored.size(), 4u);
  ASSERT_TRUE(stored[0] && stored[2] && stored[3]);
  EXPECT_FALSE(stored[1]) << "the poisoned message is not stored";
  EXPECT_FALSE(stored[0]->already_stored);
  EXPECT_TRUE(stored[2]->already_stored);
  EXPECT_FALSE(stored[3]->already_stored);
  EXPECT_FALSE(db->in_transaction());
  std::vector<std::string> bodies;
  for (const auto& row : rows_of(perch)) bodies.push_back(row.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"earlier", "first", "last"}));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM message_keys"), 2);
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
}

// A message is stored once for its key, by whoever stores it first, and its key outlives the
// row's move into the history for a week.
TEST(Spool, EachKeyIsStoredOnce) {
  TempHome home;
  fs::path perch = home.vynery() / "box";
  const std::string key = new_message_key();
  auto first = store_message_at(perch, {"alice", "hello", key});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->already_stored);
  fs::remove(perch / ".has-messages");
  auto again = store_message_at(perch, {"alice", "hello", key});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->already_stored);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(fs::exists(perch / ".has-messages")) << "nothing new to wake a reader for";
  auto other = store_message_at(perch, {"alice", "hello", new_message_key()});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->already_stored);
  auto keyless = store_message_at(perch, {"alice", "hello"});
  auto keyless_again = store_message_at(perch, {"alice", "hello"});
  ASSERT_TRUE(keyless && keyless_again);
  EXPECT_NE(keyless->id, keyless_again->id);
  EXPECT_EQ(rows_of(perch).size(), 4u);

  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM message_keys"), 2);
  while (claim_next(*db).value_or(std::nullopt)) {
  }
  const std::int64_t now = *now_secs();
  auto moved = archive_delivered(perch, now + 3600, std::chrono::hours(24 * 30), 1);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, 4);
  auto after_move = store_message_at(perch, {"alice", "hello", key});
  ASSERT_TRUE(after_move);
  EXPECT_TRUE(after_move->already_stored) << "a retry after the move stores nothing";

  // A week on, the next move forgets the keys of rows that have left.
  ASSERT_TRUE(store_message_at(perch, {"bob", "later", new_message_key()}));
  while (claim_next(*db).value_or(std::nullopt)) {
  }
  ASSERT_TRUE(
      archive_delivered(perch, now + KEY_MEMORY_SECS + 3600, std::chrono::hours(24 * 30), 1));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM message_keys"), 0);
  auto forgotten = store_message_at(perch, {"alice", "hello", key});
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(forgotten->already_stored);
}

TEST(SpoolChild, DISABLED_Append) {
  auto tag = platform::get_env(CHILD_TAG);
  auto count = platform::get_env(CHILD_COUNT);
  if (!tag || !count) GTEST_SKIP() << "only run by the concurrent append test";
  // A child of the test below, which names the home in its environment.
  const Home home = Home::locate();
  const fs::path go = home.root / "go";
  for (int wait = 0; wait < 10000 && !fs::exists(go); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < std::stoi(*count); ++i) {
    auto queued = enqueue_to(home, target_name(i % TARGETS), *tag, *tag + "-" + std::to_string(i));
    ASSERT_TRUE(queued) << queued.error().message;
  }
}

constexpr const char* CHILD_PAIRS = "VYN_SPOOL_TEST_PAIRS";

// Run only as a child of the test below: appends messages two at a time, each pair in one
// transaction, then writes `done` in the perch.
TEST(SpoolChild, DISABLED_AppendPairs) {
  auto perch = platform::get_env(CHILD_PERCH);
  auto pairs = platform::get_env(CHILD_PAIRS);
  if (!perch || !pairs) GTEST_SKIP() << "only run by the read-only count test";
  auto db = open_spool(*perch);
  ASSERT_TRUE(db);
  for (int i = 0; i < std::stoi(*pairs); ++i) {
    auto stored = db->write_transaction([&]() -> Result<void> {
      for (const char* half : {"a", "b"}) {
        auto one = store_message(*db, *perch, {"w", std::to_string(i) + half});
        if (!one) return std::unexpected(one.error());
      }
      return {};
    });
    ASSERT_TRUE(stored) << stored.error().message;
  }
  test::write_file(fs::path(*perch) / "done", "");
}

// The read-only count of list and the doctor, taken over and over while another process
// commits pairs of messages, sees each pair whole or not at all.
TEST(Spool, AReadOnlyCountSeesEveryConcurrentCommitWhole) {
  TempHome home;
  const fs::path perch = home.vynery() / "busy";
  ASSERT_TRUE(open_spool(perch));
  test::ScopedEnv named(CHILD_PERCH, perch.string());
  test::ScopedEnv pairs(CHILD_PAIRS, "300");
  auto child = platform::Child::start(
      platform::Command::program(
          VYN_TESTS_BINARY,
          {"--gtest_filter=SpoolChild.DISABLED_AppendPairs", "--gtest_also_run_disabled_tests"}),
      {.error_stream = platform::ErrorStream::Capture});
  ASSERT_TRUE(child) << child.error().message();

  std::int64_t last = 0;
  int counts = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(perch / "done") && std::chrono::steady_clock::now() < give_up) {
    auto pending = pending_count_if_present(perch);
    ASSERT_TRUE(pending) << pending.error().message;
    ASSERT_EQ(*pending % 2, 0) << "half a pair was counted";
    ASSERT_GE(*pending, last);
    last = *pending;
    ++counts;
  }
  auto output = child->wait();
  child->release();
  ASSERT_TRUE(output);
  ASSERT_EQ(output->exit_code, 0) << output->out << output->err;
  EXPECT_EQ(pending_count_if_present(perch), 600);
  EXPECT_GT(counts, 0);
}

// The first appends also race to create each spool and switch it to WAL, where SQLite
// reports a lock at once instead of waiting.
TEST(Spool, ConcurrentAppendsFromSeveralProcessesKeepEveryMessage) {
  TempHome home;
  // The children find the home through DWY_HOME.
  test::ScopedEnv env("DWY_HOME", home.home().string());
  constexpr int processes = 6;
  constexpr int per_process = 80;

  test::ScopedEnv count(CHILD_COUNT, std::to_string(per_process));
  std::vector<platform::Child> children;
  for (int p = 0; p < processes; ++p) {
    test::ScopedEnv tag(CHILD_TAG, "p" + std::to_string(p));
    auto child = platform::Child::start(
        platform::Command::program(VYN_TESTS_BINARY, {"--gtest_filter=SpoolChild.DISABLED_Append",
                                                      "--gtest_also_run_disabled_tests"}),
        {.error_stream = platform::ErrorStream::Capture});
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(*child));
  }
  test::write_file(home.home() / "go", "");
  for (auto& child : children) {
    auto output = child.wait();
    child.release();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->exit_code, 0) << output->out << output->err;
  }

  std::map<std::string, int> seen;
  for (int t = 0; t < TARGETS; ++t) {
    for (const auto& row : rows_of(home.vynery() / target_name(t))) ++seen[row.body];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(processes * per_process));
  for (int p = 0; p < processes; ++p) {
    for (int i = 0; i < per_process; ++i) {
      std::string body = "p" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_EQ(seen[body], 1) << body;
    }
  }
}

}  // namespace
}  // namespace vyn
