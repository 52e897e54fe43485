/*
 * Checks the SQLite table of listeners, kept in .registry inside the vynery directory, by planting
 * rows directly and then calling the lookup, removal, pruning and listing functions on them. Two
 * themes run through the tests: a pid is used only if it is an integer that fits 32 unsigned bits,
 * and calls differ in what they may create on disk. Rows that must look alive or dead use the pids
 * of real processes, so the results come from the operating system's own process and socket state.
 */
#include "common/registry.h"

#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include <fstream>

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/liveness.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "support/build_paths.h"
#include "support/home.h"
#include "support/listener.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

using test::add_registry_row;
using test::TempDir;

// SQLite keeps the text of a CREATE TABLE statement, spacing and line breaks included, and the
// test compares it exactly. A change in indentation alone would make it fail.
constexpr std::string_view AGENTS_SCHEMA =
    "CREATE TABLE agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// Reads the ids with plain SQL instead of the registry's own functions, so a fault in those cannot
// hide what is really in the table.
std::set<std::string> ids_in(const fs::path& vynery) {
  auto db = Connection::open(vynery / ".registry");
  EXPECT_TRUE(db);
  auto query = db->prepare("SELECT id FROM agents");
  EXPECT_TRUE(query);
  std::set<std::string> ids;
  while (query->step() == true) ids.insert(*query->column_text(0));
  return ids;
}

// In a directory that exists, a lookup creates the registry as a side effect and still answers
// with no value.
TEST(Registry, LookupInEmptyDirectoryCreatesTheTable) {
  TempDir vynery;
  EXPECT_EQ(lookup_address("a", vynery.path()), std::nullopt);
  EXPECT_EQ(lookup_pid("a", vynery.path()), std::nullopt);

  auto db = Connection::open(vynery.path() / ".registry");
  ASSERT_TRUE(db);
  auto schema = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->step(), true);
  EXPECT_EQ(schema->column_text(0), AGENTS_SCHEMA);
  // WAL mode is stored in the database file, so this new connection reports what the lookup had
  // set.
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_EQ(mode->step(), true);
  EXPECT_EQ(mode->column_text(0), "wal");
}

// Covers both ends of the pid range and the values just outside it. The text "n/a" can be planted
// because SQLite keeps a value that does not look like a number as text, even in an INTEGER
// column. Zero is a readable pid here and must not be mistaken for an absent one.
TEST(Registry, LookupsReadOnlyWellTypedValues) {
  TempDir vynery;
  const fs::path& v = vynery.path();
  add_registry_row(v, "top", "127.0.0.1:5000", std::int64_t{4294967295});
  add_registry_row(v, "zero", "[::1]:1", std::int64_t{0});
  add_registry_row(v, "text", "127.0.0.1:5001", std::string("n/a"));
  add_registry_row(v, "negative", "127.0.0.1:5002", std::int64_t{-1});
  add_registry_row(v, "too-big", "127.0.0.1:5003", std::int64_t{4294967296});

  EXPECT_EQ(lookup_address("top", v), "127.0.0.1:5000");
  EXPECT_EQ(lookup_address("zero", v), "[::1]:1");
  EXPECT_EQ(lookup_address("missing", v), std::nullopt);
  EXPECT_EQ(lookup_pid("top", v), 4294967295u);
  EXPECT_EQ(lookup_pid("zero", v), 0u);
  EXPECT_EQ(lookup_pid("text", v), std::nullopt);
  EXPECT_EQ(lookup_pid("negative", v), std::nullopt);
  EXPECT_EQ(lookup_pid("too-big", v), std::nullopt);
  EXPECT_EQ(lookup_pid("missing", v), std::nullopt);
  // The bad pids do not spoil the address.
  EXPECT_EQ(lookup_address("text", v), "127.0.0.1:5001");
}

// Removing an id that has no row succeeds and changes nothing.
TEST(Registry, RemoveAgentDeletesOnlyThatRow) {
  TempDir vynery;
  add_registry_row(vynery.path(), "a", "127.0.0.1:1", std::int64_t{1});
  add_registry_row(vynery.path(), "b", "127.0.0.1:2", std::int64_t{2});
  EXPECT_TRUE(remove_agent("nobody", vynery.path()));
  EXPECT_TRUE(remove_agent("a", vynery.path()));
  EXPECT_EQ(ids_in(vynery.path()), std::set<std::string>{"b"});
}

// A row goes only if its pid can be read and that process is dead; the address plays no part, so
// "dead-too" goes as well. A pid out of range says nothing about any process and its row stays.
// Cut to 32 bits, 4294967296 would become 0 and -1 would become 4294967295, and the rows would be
// judged by unrelated pids.
TEST(Registry, PruneRemovesDeadRowsAndKeepsLiveAndUnreadableOnes) {
  TempDir vynery;
  const fs::path& v = vynery.path();
  EXPECT_TRUE(prune_dead(v));  // nothing to do

  std::uint32_t dead = test::dead_pid();
  add_registry_row(v, "live", "127.0.0.1:1", std::int64_t{platform::current_pid()});
  add_registry_row(v, "dead", "127.0.0.1:2", std::int64_t{dead});
  add_registry_row(v, "dead-too", "not an address", std::int64_t{dead});
  add_registry_row(v, "text", "127.0.0.1:3", std::string("n/a"));
  add_registry_row(v, "negative", "127.0.0.1:4", std::int64_t{-1});
  add_registry_row(v, "too-big", "127.0.0.1:5", std::int64_t{4294967296});

  ASSERT_TRUE(prune_dead(v));
  EXPECT_EQ(ids_in(v), (std::set<std::string>{"live", "text", "negative", "too-big"}));
}

// Registering again under the same id replaces the row, so pid 200 takes over from 100. Removal
// compares the pid as well: the call for 100 succeeds without deleting anything, so a listener
// that ends late cannot unregister its successor.
TEST(Registry, ListenerRowsReplaceOlderOnesAndOnlyTheirOwnerRemovesThem) {
  TempDir vynery;
  const fs::path& v = vynery.path();
  ASSERT_TRUE(register_listener("alice", "127.0.0.1:1", 100, "then", v));
  ASSERT_TRUE(register_listener("alice", "127.0.0.1:2", 200, "now", v));
  EXPECT_EQ(lookup_address("alice", v), "127.0.0.1:2");
  EXPECT_EQ(lookup_pid("alice", v), 200u);

  ASSERT_TRUE(remove_listener("alice", 100, v));  // an older listener ending
  EXPECT_EQ(ids_in(v), std::set<std::string>{"alice"});
  ASSERT_TRUE(remove_listener("alice", 200, v));
  EXPECT_TRUE(ids_in(v).empty());
}

// A row counts as a live listener only while its process owns the socket at its address:
// a pid alone may have been reused by anything.
TEST(Registry, OtherLiveListenerIsTheProcessThatOwnsItsAddress) {
  test::TempHome home;
  const fs::path& v = home.vynery();
  fs::create_directories(v);
  EXPECT_EQ(other_live_listener(home.layout(), "any"), std::nullopt);  // no registry at all
  EXPECT_FALSE(fs::exists(v / ".registry"));

  // The child reports the port it listens on through this file, so the test needs no fixed port.
  const fs::path port_file = home.home() / "port";
  auto owner = platform::Child::start(
      platform::Command::program(VYN_TEST_CHILD, {"listen", port_file.string()}));
  ASSERT_TRUE(owner);
  // Waits up to 2000 times 10 ms, about 20 seconds. The size is checked too, because the file may
  // exist before the port is written.
  for (int i = 0; i < 2000 && !(fs::exists(port_file) && fs::file_size(port_file) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string port;
  std::ifstream(port_file) >> port;
  ASSERT_FALSE(port.empty());
  auto sleeper = test::start_sleeper();
  // "self" names this test process, which is not another listener. "reused" and "other" share the
  // child's address and both have live pids, but only "other" names the process that owns the
  // socket.
  add_registry_row(v, "self", "127.0.0.1:1", std::int64_t{platform::current_pid()});
  add_registry_row(v, "dead", "127.0.0.1:2", std::int64_t{test::dead_pid()});
  add_registry_row(v, "reused", "127.0.0.1:" + port, std::int64_t{sleeper.pid()});
  add_registry_row(v, "other", "127.0.0.1:" + port, std::int64_t{owner->pid()});
  EXPECT_EQ(other_live_listener(home.layout(), "self"), std::nullopt);
  EXPECT_EQ(other_live_listener(home.layout(), "dead"), std::nullopt);
  // Checked only where the owner of a socket can be found out; elsewhere the live pid of "reused"
  // cannot be told from a real listener.
  if (test::socket_owners_known()) {
    EXPECT_EQ(other_live_listener(home.layout(), "reused"), std::nullopt);
  }
  EXPECT_EQ(other_live_listener(home.layout(), "other"), owner->pid());
  platform::terminate_pid(owner->pid());
  owner->release();
}

// Without the vynery directory, lookups just find nothing, while removing and pruning report an
// error. None of them may create the directory.
TEST(Registry, MissingDirectoryIsNotCreated) {
  TempDir parent;
  fs::path v = parent.path() / "vynery";
  EXPECT_EQ(lookup_address("a", v), std::nullopt);
  EXPECT_EQ(lookup_pid("a", v), std::nullopt);
  auto removed = remove_agent("a", v);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, ErrorCode::Store);
  EXPECT_FALSE(prune_dead(v));
  EXPECT_FALSE(fs::exists(v));
}

// Unlike a lookup, listing leaves the disk as it is, and an absent directory and an absent file
// both give NoFile, which is not an error. Of the four rows planted later, the two with unusable
// pids are left out. The results are compared as sets, so no order is promised.
TEST(Registry, ListRowsReadsWellTypedRowsAndCreatesNothing) {
  TempDir parent;
  const fs::path v = parent.path() / "vynery";
  auto missing = list_rows(v);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->source, RegistryRows::Source::NoFile);
  fs::create_directories(v);
  ASSERT_EQ(list_rows(v)->source, RegistryRows::Source::NoFile);
  EXPECT_FALSE(fs::exists(v / ".registry"));

  add_registry_row(v, "b", "[::1]:2", std::int64_t{4294967295});
  add_registry_row(v, "a", "127.0.0.1:1", std::int64_t{0});
  add_registry_row(v, "text", "127.0.0.1:3", std::string("n/a"));
  add_registry_row(v, "too-big", "127.0.0.1:4", std::int64_t{4294967296});
  auto rows = list_rows(v);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 2u);
  std::set<std::tuple<std::string, std::string, std::uint32_t>> read;
  for (const auto& row : rows->rows) read.emplace(row.id, row.address, row.pid);
  EXPECT_EQ(read, (std::set<std::tuple<std::string, std::string, std::uint32_t>>{
                      {"a", "127.0.0.1:1", 0}, {"b", "[::1]:2", 4294967295u}}));
}

// SQLite accepts a file of zero bytes as an empty database, so that case succeeds with NoTable. A
// file of plain text has no valid header and gives a Store error.
TEST(Registry, ListRowsTellsAMissingTableFromAnUnreadableFile) {
  struct Case {
    const char* label;
    const char* contents;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"empty file", "", true},
      {"not a database", "plain text, not SQLite\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir vynery;
    test::write_file(vynery.path() / ".registry", c.contents);
    auto rows = list_rows(vynery.path());
    ASSERT_EQ(bool(rows), c.readable);
    if (rows) {
      EXPECT_EQ(rows->source, RegistryRows::Source::NoTable);
    } else {
      EXPECT_EQ(rows.error().code, ErrorCode::Store);
    }
    // A plain open: no table is made and the journal mode is left alone.
    EXPECT_EQ(fs::file_size(vynery.path() / ".registry"), std::string_view(c.contents).size());
  }
}

}  // namespace
}  // namespace vyn
