// The doctor's spool-capacity and registry checks, against real spools, a real registry file
// and real TCP listeners on the loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/registry.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/home.h"
#include "vyn/doctor/doctor.h"

namespace vyn {
namespace {

using test::TempHome;

void expect_row(const CheckRow& row, const std::string& name, const std::string& detail,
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

  auto rows = check_spool_capacity();
  ASSERT_EQ(rows.size(), 1u);
  if (c.flagged_detail) {
    expect_row(rows[0], "spool:alice", c.flagged_detail, CheckStatus::Warn);
  } else {
    expect_row(rows[0], "spool capacity", "all spools within limits", CheckStatus::Pass);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SpoolCapacity,
    ::testing::Values(SpoolCase{"AtBothLimits", 100, 512000, nullptr},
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

  auto rows = check_spool_capacity();
  ASSERT_EQ(rows.size(), 1u);
  expect_row(rows[0], "spool:bob-vethra", "200 messages, 0KB -- consider draining", CheckStatus::Warn);
}

TEST(SpoolCapacity, EmptyHomeHasOnlyTheSummary) {
  TempHome home;
  auto rows = check_spool_capacity();
  ASSERT_EQ(rows.size(), 1u);
  expect_row(rows[0], "spool capacity", "all spools within limits", CheckStatus::Pass);
}

// ---- registry ----

// A registry with the agents table (made the way the registry module makes it) and `inserts`
// run against it as they stand.
void make_registry(const TempHome& home, const std::vector<std::string>& inserts) {
  std::filesystem::create_directories(home.vynery());
  auto db = open_registry(home.vynery());
  ASSERT_TRUE(db.has_value()) << db.error().message;
  for (const auto& sql : inserts) ASSERT_TRUE(db->execute(sql).has_value()) << sql;
}

std::string agent_row(const std::string& id, const std::string& address, const std::string& pid_sql) {
  return "INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', '" + address + "', " +
         pid_sql + ", 'now')";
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
    expect_row(check_registry(fix), "registry", "no registry database (normal if never used TCP)",
               CheckStatus::Pass);
  }
  EXPECT_FALSE(std::filesystem::exists(home.vynery() / ".registry"));
}

TEST(RegistryCheck, FileWithoutAgentsTableReadsAsEmpty) {
  for (const char* contents : {"this is not an SQLite database, just some text\n", ""}) {
    TempHome home;
    test::write_file(home.vynery() / ".registry", contents);
    expect_row(check_registry(true), "registry", "empty registry (no agents table)", CheckStatus::Pass);
  }
}

TEST(RegistryCheck, EmptyTableHasNoEntries) {
  TempHome home;
  make_registry(home, {});
  expect_row(check_registry(false), "registry", "no entries", CheckStatus::Pass);
}

// The table's affinities turn numeric texts into numbers and numbers into texts, so the
// wrong types are written as non-numeric text, a real and blobs.
TEST(RegistryCheck, RowsOfWrongTypeOrRangeAreSkipped) {
  TempHome home;
  auto listener = listen();
  make_registry(home, {agent_row("ok", loopback(listener), SELF_PID),
                       agent_row("text-pid", REFUSED, "'abc'"),
                       agent_row("blob-pid", REFUSED, "X'01'"),
                       agent_row("negative", REFUSED, "-1"),
                       agent_row("too-big", REFUSED, "4294967296"),
                       agent_row("real-pid", REFUSED, "12.5"),
                       "INSERT INTO agents (id, address, pid, started) VALUES ('blob-address', X'00', " +
                           SELF_PID + ", 'now')"});
  expect_row(check_registry(false), "registry", "1 entries, all healthy", CheckStatus::Pass);
}

TEST(RegistryCheck, OnlyUnreadableRowsMeanNoEntries) {
  TempHome home;
  make_registry(home, {agent_row("text-pid", REFUSED, "'abc'")});
  expect_row(check_registry(false), "registry", "no entries", CheckStatus::Pass);
}

TEST(RegistryCheck, LiveProcessListeningIsHealthy) {
  TempHome home;
  auto first = listen();
  auto second = listen();
  make_registry(home, {agent_row("a", loopback(first), SELF_PID), agent_row("b", loopback(second), SELF_PID)});
  expect_row(check_registry(true), "registry", "2 entries, all healthy", CheckStatus::Pass);
  EXPECT_THAT(registry_ids(home), ::testing::ElementsAre("a", "b"));
}

struct StaleCase {
  const char* label;
  bool fix;
  std::vector<std::string> (*rows)(const std::string& listening);
  const char* detail;
  std::vector<std::string> remaining;
};

// CTest lists a case by its label, not by its bytes.
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.label; }

class RegistryStale : public ::testing::TestWithParam<StaleCase> {};

TEST_P(RegistryStale, CountsStaleRowsAndPrunesOnlyDeadProcesses) {
  const StaleCase& c = GetParam();
  TempHome home;
  auto listener = listen();
  make_registry(home, c.rows(loopback(listener)));
  expect_row(check_registry(c.fix), "registry", c.detail, CheckStatus::Warn);
  EXPECT_EQ(registry_ids(home), c.remaining);
}

std::vector<std::string> refused_live(const std::string&) { return {agent_row("self", REFUSED, SELF_PID)}; }
std::vector<std::string> unparsable_live(const std::string&) {
  return {agent_row("self", "localhost:80", SELF_PID)};
}
std::vector<std::string> mixed(const std::string& listening) {
  return {agent_row("healthy", listening, SELF_PID),
          agent_row("dead", listening, std::to_string(test::dead_pid())),
          agent_row("refused", REFUSED, SELF_PID)};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryStale,
    ::testing::Values(
        StaleCase{"RefusedNoFix", false, refused_live, "0 alive, 1 stale", {"self"}},
        // The process lives, so the prune keeps the row although the detail says cleaned.
        StaleCase{"RefusedFix", true, refused_live, "0 alive, 1 stale -- cleaned", {"self"}},
        StaleCase{"UnparsableAddress", false, unparsable_live, "0 alive, 1 stale", {"self"}},
        StaleCase{"MixedNoFix", false, mixed, "1 alive, 2 stale", {"dead", "healthy", "refused"}},
        StaleCase{"MixedFix", true, mixed, "1 alive, 2 stale -- cleaned", {"healthy", "refused"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vyn
