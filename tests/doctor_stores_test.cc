// The doctor's spool-capacity and registry checks, against real spools, a real registry file
// and real TCP listeners on the loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/registry.h"
#include "platform/file_lock.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/home.h"
#include "vyn/doctor/doctor.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using test::TempHome;

void expect_row(const DoctorCheck& row, const std::string& name, const std::string& detail,
                CheckStatus status) {
  EXPECT_EQ(row.name, name);
  EXPECT_EQ(row.detail, detail);
  EXPECT_EQ(row.status, status);
}

// ---- spool capacity ----

struct SpoolCase {
  const char* label;
  std::uint64_t messages;
  std::uint64_t length;
  const char* flagged_detail;  // nullptr: within limits
};

// CTest lists a case by its label, not by its bytes.
void PrintTo(const SpoolCase& c, std::ostream* os) { *os << c.label; }

class SpoolCapacity : public ::testing::TestWithParam<SpoolCase> {};

TEST_P(SpoolCapacity, FlagsOnlySpoolsOverEitherLimit) {
  const SpoolCase& c = GetParam();
  TempHome home;
  test::make_perch(home.vynery() / "alice", test::info_json("alice"));
  test::fill_spool(home.vynery() / "alice", c.messages, c.length);

  auto rows = check_spool_capacity(DoctorRun(home.layout(), false));
  ASSERT_EQ(rows.size(), 1u);
  if (c.flagged_detail) {
    expect_row(rows[0], "spool:alice", c.flagged_detail, CheckStatus::Warn);
  } else {
    expect_row(rows[0], "spool capacity", "all spools within limits", CheckStatus::Pass);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SpoolCapacity,
    ::testing::Values(
        SpoolCase{"AtBothLimits", 100, 512000, nullptr},
        SpoolCase{"OneMessageTooMany", 101, 0, "101 messages, 0KB -- consider draining"},
        SpoolCase{"OneCharacterTooMany", 1, 512001, "1 messages, 500KB -- consider draining"},
        SpoolCase{"LargeBodies", 3, 1536000, "3 messages, 1500KB -- consider draining"},
        // 1.5 KB: halfway values round up.
        SpoolCase{"HalfwayRoundsUp", 101, 1536, "101 messages, 2KB -- consider draining"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SpoolCapacity, FlaggedSpoolReplacesSummaryAndNestedPerchesCount) {
  TempHome home;
  test::make_perch(home.vynery() / "calm", test::info_json("calm"));
  test::fill_spool(home.vynery() / "calm", 5, 50);
  const auto nested = home.vynery() / "bob" / "nested" / "bob-vethra";
  test::make_perch(nested, test::info_json("bob-vethra"));
  test::fill_spool(nested, 200, 200);

  auto rows = check_spool_capacity(DoctorRun(home.layout(), false));
  ASSERT_EQ(rows.size(), 1u);
  expect_row(rows[0], "spool:bob-vethra", "200 messages, 0KB -- consider draining",
             CheckStatus::Warn);
}

TEST(SpoolCapacity, EmptyHomeHasOnlyTheSummary) {
  TempHome home;
  auto rows = check_spool_capacity(DoctorRun(home.layout(), false));
  ASSERT_EQ(rows.size(), 1u);
  expect_row(rows[0], "spool capacity", "all spools within limits", CheckStatus::Pass);
}

// A worker nested under another agent than its name says is measured where it was found; the
// place its id points to is not created, nor is a spool for a perch that has none.
TEST(SpoolCapacity, MeasuresTheSpoolWhereThePerchWasFound) {
  TempHome home;
  const auto found = home.vynery() / "b" / "nested" / "a-w1";
  test::make_perch(found, test::info_json("a-w1"));
  test::fill_spool(found, 150, 150);
  test::make_perch(home.vynery() / "b", test::info_json("b"));

  auto rows = check_spool_capacity(DoctorRun(home.layout(), false));
  ASSERT_EQ(rows.size(), 1u);
  expect_row(rows[0], "spool:a-w1", "150 messages, 0KB -- consider draining", CheckStatus::Warn);
  EXPECT_FALSE(std::filesystem::exists(home.vynery() / "a"));
  EXPECT_FALSE(std::filesystem::exists(home.vynery() / "b" / "spool.db"));
}

// A spool of 20 messages whose file is cut back to its first page: the schema is readable but
// the table's pages are gone.
void write_truncated_spool(const std::filesystem::path& perch) {
  test::fill_spool(perch, 20, 20 * 2000);
  test::cut_database(perch / "spool.db", 4096);
}

void write_noise_spool(const std::filesystem::path& perch) {
  test::write_file(perch / "spool.db", std::string(8192, '\x5a'));
}

TEST(SpoolCapacity, UnreadableSpoolIsAWarningNamingThePerchAndSqlitesMessage) {
  struct Case {
    const char* label;
    void (*spoil)(const std::filesystem::path& perch);
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"not a database", write_noise_spool, "cannot read spool: file is not a database"},
      {"truncated", write_truncated_spool, "cannot read spool: database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    test::make_perch(home.vynery() / "alice", test::info_json("alice"));
    c.spoil(home.vynery() / "alice");
    auto rows = check_spool_capacity(DoctorRun(home.layout(), false));
    ASSERT_EQ(rows.size(), 1u);
    expect_row(rows[0], "spool:alice", c.detail, CheckStatus::Warn);
  }
}

// ---- registry ----

DoctorCheck registry_check(const TempHome& home, bool fix) {
  return check_registry(DoctorRun(home.layout(), fix));
}

// A registry with the agents table (made the way the registry module makes it) and `inserts`
// run against it as they stand.
void make_registry(const TempHome& home, const std::vector<std::string>& inserts) {
  std::filesystem::create_directories(home.vynery());
  auto db = open_registry(home.vynery());
  ASSERT_TRUE(db.has_value()) << db.error().message;
  for (const auto& sql : inserts) ASSERT_TRUE(db->execute(sql).has_value()) << sql;
}

std::string agent_row(const std::string& id, const std::string& address,
                      const std::string& pid_sql) {
  return "INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', '" + address +
         "', " + pid_sql + ", 'now')";
}

std::vector<std::string> registry_ids(const TempHome& home) {
  auto db = Connection::open(home.vynery() / ".registry");
  std::vector<std::string> ids;
  if (!db) return ids;
  auto stmt = db->prepare("SELECT id FROM agents ORDER BY id");
  if (!stmt) return ids;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    ids.push_back(stmt->column_text(0).value_or("?"));
  }
  return ids;
}

platform::TcpListener listen() {
  auto listener = platform::TcpListener::listen_loopback();
  if (!listener) throw std::runtime_error("cannot listen on the loopback interface");
  return std::move(*listener);
}

std::string loopback(const platform::TcpListener& listener) {
  return "127.0.0.1:" + std::to_string(listener.port());
}

const std::string SELF_PID = std::to_string(platform::current_pid());
// Nothing listens on port 1 of the loopback interface on a test machine.
const std::string REFUSED = "127.0.0.1:1";

TEST(RegistryCheck, MissingFileIsNormalAndIsNotCreated) {
  TempHome home;
  for (bool fix : {false, true}) {
    expect_row(registry_check(home, fix), "registry",
               "no registry database (normal if never used TCP)", CheckStatus::Pass);
  }
  EXPECT_FALSE(std::filesystem::exists(home.vynery() / ".registry"));
}

TEST(RegistryCheck, DatabaseWithoutAgentsTableReadsAsEmpty) {
  for (const char* sql : {"", "CREATE TABLE other (x)"}) {
    TempHome home;
    test::write_file(home.vynery() / ".registry", "");
    if (*sql) {
      ASSERT_TRUE(Connection::open(home.vynery() / ".registry")->execute(sql));
    }
    expect_row(registry_check(home, true), "registry", "empty registry (no agents table)",
               CheckStatus::Pass);
  }
}

// A registry made the way the registry module makes it but left in rollback-journal mode, so
// that a transaction can lock readers out.
void make_lockable_registry(const TempHome& home) {
  test::add_registry_row(home.vynery(), "a", "127.0.0.1:1", std::int64_t{1});
  // A bare connection: vyn's own keep the WAL file, which would keep the database in WAL mode.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home.vynery() / ".registry").string().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_FALSE(std::filesystem::exists(home.vynery() / ".registry-wal"));
}

TEST(RegistryCheck, UnreadableRegistryIsAWarningWithSqlitesMessage) {
  struct Case {
    const char* label;
    std::function<void(const TempHome&)> spoil;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const TempHome& home) {
         test::write_file(home.vynery() / ".registry",
                          "this is not an SQLite database, just some text\n");
       },
       "cannot read registry: file is not a database"},
      {"truncated",
       // 200 rows with long ids fill many pages; the cut keeps only the schema page.
       [](const TempHome& home) {
         make_registry(home, {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 200) INSERT INTO agents SELECT 'agent-' || i || "
                              "hex(zeroblob(100)), '127.0.0.1:1', 1, 'now' FROM n"});
         test::cut_database(home.vynery() / ".registry", 4096);
       },
       "cannot read registry: database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    c.spoil(home);
    expect_row(registry_check(home, true), "registry", c.detail, CheckStatus::Warn);
  }
}

// Waits out SQLite's busy timeout (5 s) once.
TEST(RegistryCheck, LockedRegistryIsAWarningNotAnEmptyRegistry) {
  TempHome home;
  make_lockable_registry(home);
  auto holder = Connection::open(home.vynery() / ".registry");
  ASSERT_TRUE(holder && holder->execute("BEGIN EXCLUSIVE"));
  expect_row(registry_check(home, true), "registry", "cannot read registry: database is locked",
             CheckStatus::Warn);
  ASSERT_TRUE(holder->execute("COMMIT"));
  EXPECT_EQ(registry_ids(home), std::vector<std::string>{"a"});
}

TEST(RegistryCheck, EmptyTableHasNoEntries) {
  TempHome home;
  make_registry(home, {});
  expect_row(registry_check(home, false), "registry", "no entries", CheckStatus::Pass);
}

// The table's affinities turn numeric texts into numbers and numbers into texts, so the
// wrong types are written as non-numeric text, a real and blobs.
TEST(RegistryCheck, RowsOfWrongTypeOrRangeAreSkipped) {
  TempHome home;
  auto listener = listen();
  make_registry(
      home, {agent_row("ok", loopback(listener), SELF_PID), agent_row("text-pid", REFUSED, "'abc'"),
             agent_row("blob-pid", REFUSED, "X'01'"), agent_row("negative", REFUSED, "-1"),
             agent_row("too-big", REFUSED, "4294967296"), agent_row("real-pid", REFUSED, "12.5"),
             "INSERT INTO agents (id, address, pid, started) VALUES ('blob-address', X'00', " +
                 SELF_PID + ", 'now')"});
  expect_row(registry_check(home, false), "registry", "1 entries, all healthy", CheckStatus::Pass);
}

TEST(RegistryCheck, OnlyUnreadableRowsMeanNoEntries) {
  TempHome home;
  make_registry(home, {agent_row("text-pid", REFUSED, "'abc'")});
  expect_row(registry_check(home, false), "registry", "no entries", CheckStatus::Pass);
}

TEST(RegistryCheck, LiveProcessListeningIsHealthy) {
  TempHome home;
  auto first = listen();
  auto second = listen();
  make_registry(home, {agent_row("a", loopback(first), SELF_PID),
                       agent_row("b", loopback(second), SELF_PID)});
  expect_row(registry_check(home, true), "registry", "2 entries, all healthy", CheckStatus::Pass);
  EXPECT_THAT(registry_ids(home), ::testing::ElementsAre("a", "b"));
}

struct RegistryStaleCase {
  const char* label;
  bool fix;
  std::vector<std::string> (*rows)(const std::string& listening);
  const char* detail;
  std::vector<std::string> remaining;
  // Where the system does not say who owns a listening socket (Wine lists none), a row's
  // live process has to count as its listener, and the prune keeps it.
  const char* detail_owner_unknown = nullptr;
  std::vector<std::string> remaining_owner_unknown = {};
};

// CTest lists a case by its label, not by its bytes.
void PrintTo(const RegistryStaleCase& c, std::ostream* os) { *os << c.label; }

class RegistryStale : public ::testing::TestWithParam<RegistryStaleCase> {};

TEST_P(RegistryStale, CountsStaleRowsAndPrunesOnlyDeadProcesses) {
  const RegistryStaleCase& c = GetParam();
  TempHome home;
  auto listener = listen();
  make_registry(home, c.rows(loopback(listener)));
  auto address = platform::parse_socket_address(loopback(listener));
  const bool owner_unknown = c.detail_owner_unknown != nullptr &&
                             platform::listening_socket_owner(*address, platform::current_pid()) ==
                                 platform::Ownership::Unknown;
  expect_row(registry_check(home, c.fix), "registry",
             owner_unknown ? c.detail_owner_unknown : c.detail, CheckStatus::Warn);
  EXPECT_EQ(registry_ids(home), owner_unknown ? c.remaining_owner_unknown : c.remaining);
}

std::vector<std::string> refused_live(const std::string&) {
  return {agent_row("self", REFUSED, SELF_PID)};
}
std::vector<std::string> unparsable_live(const std::string&) {
  return {agent_row("self", "localhost:80", SELF_PID)};
}
std::vector<std::string> dead_listening(const std::string& listening) {
  return {agent_row("dead", listening, std::to_string(test::dead_pid()))};
}
std::vector<std::string> mixed(const std::string& listening) {
  return {agent_row("healthy", listening, SELF_PID),
          agent_row("dead", listening, std::to_string(test::dead_pid())),
          agent_row("refused", REFUSED, SELF_PID)};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryStale,
    ::testing::Values(
        RegistryStaleCase{"RefusedNoFix", false, refused_live, "0 alive, 1 stale", {"self"}},
        // The process lives but owns no socket at the row's address: its pid may have been
        // reused, so the row goes.
        RegistryStaleCase{
            "RefusedFix",
            true,
            refused_live,
            "0 alive, 1 stale -- cleaned",
            {},
            "0 alive, 1 stale -- cleaned 0; self @ 127.0.0.1:1 -- kept: process alive",
            {"self"}},
        RegistryStaleCase{"DeadFix", true, dead_listening, "0 alive, 1 stale -- cleaned", {}},
        RegistryStaleCase{
            "UnparsableAddress", false, unparsable_live, "0 alive, 1 stale", {"self"}},
        RegistryStaleCase{
            "MixedNoFix", false, mixed, "1 alive, 2 stale", {"dead", "healthy", "refused"}},
        RegistryStaleCase{
            "MixedFix",
            true,
            mixed,
            "1 alive, 2 stale -- cleaned",
            {"healthy"},
            "1 alive, 2 stale -- cleaned 1; refused @ 127.0.0.1:1 -- kept: process alive",
            {"healthy", "refused"}}),
    [](const auto& info) { return std::string(info.param.label); });

// vyn's listener holds its perch's lock for its whole life: while it is held, the row is the
// listener's even when its address does not answer, so the prune keeps it and says why.
TEST(RegistryCheck, RowOfAListenerHoldingItsLockIsKept) {
  TempHome home;
  fs::create_directories(home.vynery() / "held");
  auto lock = platform::FileLock::acquire(listener_lock_path(home.vynery() / "held"),
                                          std::chrono::milliseconds(0));
  ASSERT_TRUE(lock && *lock);
  make_registry(home, {agent_row("held", REFUSED, std::to_string(test::dead_pid()))});
  expect_row(registry_check(home, true), "registry",
             "0 alive, 1 stale -- cleaned 0; held @ 127.0.0.1:1 -- kept: process alive",
             CheckStatus::Warn);
  EXPECT_EQ(registry_ids(home), std::vector<std::string>{"held"});
}

// More rows than one batch of probes holds: every address is still probed and counted.
TEST(RegistryCheck, ProbesEveryRowOfALongRegistry) {
  TempHome home;
  auto listener = listen();
  const std::size_t refused = 2 * platform::PROBES_IN_FLIGHT + 3;
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < refused; ++i) {
    rows.push_back(agent_row("refused-" + std::to_string(i), REFUSED, SELF_PID));
  }
  rows.push_back(agent_row("listening", loopback(listener), SELF_PID));
  make_registry(home, rows);
  expect_row(registry_check(home, false), "registry",
             "1 alive, " + std::to_string(refused) + " stale", CheckStatus::Warn);
}

}  // namespace
}  // namespace vyn
