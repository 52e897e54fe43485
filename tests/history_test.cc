// The history: what moves from a spool into the perch's archive and what stays, the retention,
// reading it back with filters, readers killed while they move rows, and the perch's removal.
#include "common/perch_files.h"
#include "support/build_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/history.h"
#include "common/spool.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/doctor/doctor.h"
#include "vyn/listen.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Times in these tests are whole seconds, the unit of `created_at` and of `now()`, so ages are
// written as `t - 3 * HOUR` or `t - 40 * DAY`.
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 24 * HOUR;

std::int64_t now() { return *now_secs(); }

// Adds `count` rows to the spool of `perch`, bodies "<prefix> <n>", all stored at `created_at`;
// returns their ids.
std::vector<std::int64_t> add_rows(const fs::path& perch, int count, bool delivered,
                                   std::int64_t created_at, const std::string& prefix = "m",
                                   const std::string& from = "bob") {
  // The tests pass perch paths they have not created, so opening the spool also has to bring the
  // perch into being. A failure is recorded with EXPECT because gtest's ASSERT cannot be used in a
  // function that returns a value; the caller then gets an empty list.
  auto db = open_spool(perch);
  EXPECT_TRUE(db);
  std::vector<std::int64_t> ids;
  if (!db) return ids;
  // One transaction around the loop means one commit for the whole batch instead of one per row,
  // which matters for the tests that add 3000 rows at a time.
  EXPECT_TRUE(db->execute("BEGIN"));
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(db->execute(
        "INSERT INTO messages (from_id, body, created_at, delivered) "
        "VALUES (?1, ?2, ?3, ?4)",
        from, prefix + " " + std::to_string(i), created_at, std::int64_t{delivered ? 1 : 0}));
    // Read straight after each INSERT, while no one else writes to this spool, so the highest id
    // is that of the row just added.
    ids.push_back(*highest_id(*db));
  }
  EXPECT_TRUE(db->execute("COMMIT"));
  return ids;
}

// Runs `sql` on a database file and collects its first column as integers, in the order the query
// gives. It reads the file directly, so the tests compare what is on disk and not what the history
// functions report.
std::vector<std::int64_t> ids_in(const fs::path& file, const std::string& sql) {
  std::vector<std::int64_t> ids;
  auto db = Connection::open(file);
  EXPECT_TRUE(db);
  if (!db) return ids;
  auto query = db->prepare(sql);
  // gtest evaluates the streamed part on failure only, so `error()` is not touched when the
  // statement was prepared.
  EXPECT_TRUE(query) << query.error().message;
  while (query && query->step().value_or(false)) ids.push_back(*query->column_int64(0));
  return ids;
}

// `where` is pasted into the statement as it stands. Passing "1" is true for each row and so
// selects pending and delivered rows alike.
std::vector<std::int64_t> spool_ids(const fs::path& perch, const std::string& where) {
  return ids_in(perch / "spool.db", "SELECT id FROM messages WHERE " + where + " ORDER BY id");
}

// The archive keeps a row's spool id in `spool_id`, which lets these ids be compared with those
// from add_rows. There is no DISTINCT, so a row archived twice shows up as a repeated id.
std::vector<std::int64_t> archived_ids(const fs::path& perch) {
  return ids_in(history_path(perch), "SELECT spool_id FROM messages ORDER BY spool_id");
}

// Keeps the order of `messages`, so comparing the result with a sorted list also checks the order
// in which the history was returned.
std::vector<std::int64_t> ids_of(const std::vector<Message>& messages) {
  std::vector<std::int64_t> ids;
  for (const auto& message : messages) ids.push_back(message.id);
  return ids;
}

// `a` is taken by value because it is extended and sorted here. Duplicates are kept on purpose: an
// id present in both lists would make a comparison fail instead of vanishing.
std::vector<std::int64_t> joined(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// Rows are added in four groups, so ids rise from group to group: 1-40 old delivered, 41-43 old
// pending, 44-73 recent delivered, 74-75 recent pending. Age and state can then be told apart by
// id alone.
TEST(HistoryArchive, MovesOldDeliveredRowsAndLeavesPendingAndRecentOnes) {
  test::TempHome home;
  const fs::path perch = home.vynery() / "alice";
  const std::int64_t t = now();
  auto old_delivered = add_rows(perch, 40, true, t - HOUR);
  auto old_pending = add_rows(perch, 3, false, t - HOUR);
  auto recent_delivered = add_rows(perch, 30, true, t);
  auto recent_pending = add_rows(perch, 2, false, t);

  auto moved = archive_delivered(perch, t, DEFAULT_RETENTION);
  ASSERT_TRUE(moved) << moved.error().message;
  // Of the 70 delivered rows the newest RECENT_KEPT stay in the spool. The sum, and the iterator
  // arithmetic below, need RECENT_KEPT to be at most the 30 recent rows added above.
  EXPECT_EQ(*moved, 40 + 30 - RECENT_KEPT);

  EXPECT_EQ(spool_ids(perch, "delivered = 0"), joined(old_pending, recent_pending));
  std::vector<std::int64_t> newest(recent_delivered.end() - RECENT_KEPT, recent_delivered.end());
  EXPECT_EQ(spool_ids(perch, "delivered = 1"), newest);
  // An empty query reads the archive and the delivered rows still in the spool as one list, so
  // where a message lies makes no difference to the reader.
  auto history = read_history(perch, {});
  ASSERT_TRUE(history);
  EXPECT_EQ(ids_of(*history), joined(old_delivered, recent_delivered)) << "each once, in order";

  // With the same `t` nothing has aged since the first call: what is left is pending or among the
  // newest kept, so a repeated call finds no work.
  auto again = archive_delivered(perch, t, DEFAULT_RETENTION);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  // Once they are old, the recent ones go too; pending rows never do.
  ASSERT_TRUE(archive_delivered(perch, t + RECENT_WINDOW.count() + 1, DEFAULT_RETENTION));
  // The rows stored at `t` are now one second older than RECENT_WINDOW, so being among the newest
  // no longer keeps them in the spool.
  EXPECT_EQ(spool_ids(perch, "delivered = 1"), std::vector<std::int64_t>{});
  EXPECT_EQ(spool_ids(perch, "delivered = 0"), joined(old_pending, recent_pending));
  EXPECT_EQ(archived_ids(perch), joined(old_delivered, recent_delivered));
}

TEST(HistoryArchive, PrunesMessagesOlderThanTheRetentionAndCreatesNothingWithoutASpool) {
  test::TempHome home;
  const fs::path perch = home.vynery() / "alice";
  const std::int64_t t = now();
  add_rows(perch, 5, true, t - 40 * DAY);
  auto kept = add_rows(perch, 5, true, t - 2 * DAY);
  // With 30 days of retention the rows that are 40 days old do not survive the move, while those
  // of 2 days reach the archive.
  ASSERT_TRUE(archive_delivered(perch, t, std::chrono::days(30)));
  EXPECT_EQ(archived_ids(perch), kept);
  // By now the archived rows are 3 days old and the retention is one day, yet they stay: the spool
  // has nothing left to move, and pruning happens along with a move.
  ASSERT_TRUE(archive_delivered(perch, t + DAY, std::chrono::days(1)));
  EXPECT_EQ(archived_ids(perch), kept) << "prunes only as it moves rows";

  const fs::path bare = home.vynery() / "bare";
  fs::create_directories(bare);
  // A directory without a spool is a success with zero rows moved, not an error, and the call must
  // leave neither an archive nor an empty spool behind.
  auto moved = archive_delivered(bare, t, DEFAULT_RETENTION);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0);
  EXPECT_FALSE(fs::exists(history_path(bare)));
  EXPECT_FALSE(fs::exists(bare / "spool.db"));
}

TEST(HistoryArchive, RetentionComesFromTheSettingsFile) {
  test::TempHome home;
  // Only the second case is accepted: 7 days, or 604800 seconds. Zero, a string, a `history` that
  // is not an object and text that is not JSON each fall back to the default without an error.
  const struct {
    const char* settings;
    std::chrono::seconds retention;
  } cases[] = {
      {nullptr, DEFAULT_RETENTION},
      {R"({"history": {"retention_days": 7}, "sync": {}})", std::chrono::days(7)},
      {R"({"history": {"retention_days": 0}})", DEFAULT_RETENTION},
      {R"({"history": {"retention_days": "7"}})", DEFAULT_RETENTION},
      {R"({"history": 7})", DEFAULT_RETENTION},
      {"not json", DEFAULT_RETENTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "no file");
    // Removing a file that is not there is no error, so this also works in the first round. It
    // keeps one case's settings from reaching the next.
    fs::remove(home.layout().settings);
    if (c.settings) test::write_file(home.layout().settings, c.settings);
    EXPECT_EQ(retention_setting(home.layout()).count(), c.retention.count());
  }
}

TEST(HistoryRead, SelectsBySenderTextTimeAndCount) {
  test::TempHome home;
  const fs::path perch = home.vynery() / "alice";
  const std::int64_t t = now();
  auto old_bob = add_rows(perch, 2, true, t - 3 * HOUR, "Review PR", "bob");
  auto carol = add_rows(perch, 2, true, t - 2 * HOUR, "lunch at 100% noon", "carol");
  ASSERT_TRUE(archive_delivered(perch, t, DEFAULT_RETENTION));
  // Added after the archiving, so these two are in the spool and not in the archive. A query that
  // read just one of the two files would miss some of the expected ids.
  auto recent_bob = add_rows(perch, 2, true, t, "please review", "bob");
  // These match the sender, the word and the time of several cases below but appear in no expected
  // list, because undelivered messages are not history.
  add_rows(perch, 2, false, t, "pending review", "bob");

  // Ids run 1-2 for old_bob, 3-4 for carol and 5-6 for recent_bob. `since` is inclusive, as
  // carol's rows were stored at exactly that second. `limit` picks the newest matches but returns
  // them oldest first: 3 gives 4, 5, 6. It applies after the other filters, so "together" gives 6.
  const struct {
    const char* name;
    HistoryQuery query;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"all delivered, archived or not", {}, joined(joined(old_bob, carol), recent_bob)},
      // {from, grep, since, limit}
      {"sender", {"carol", {}, {}, {}}, carol},
      {"text, any case, in both files", {{}, "REVIEW", {}, {}}, joined(old_bob, recent_bob)},
      {"text taken literally", {{}, "100% n", {}, {}}, carol},
      {"text of two letters", {{}, "PR", {}, {}}, old_bob},
      {"since", {{}, {}, t - 2 * HOUR, {}}, joined(carol, recent_bob)},
      {"newest", {{}, {}, {}, 3}, {carol[1], recent_bob[0], recent_bob[1]}},
      {"together", {"bob", "review", {}, 1}, {recent_bob[1]}},
      {"nothing", {{}, "absent", {}, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = read_history(perch, c.query);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(ids_of(*found), c.expected);
  }
}

// A search with a limit finds the newest matches whether they are many among the newest
// messages or few and far back in a long archive.
TEST(HistoryRead, ASearchWithALimitFindsTheNewestMatchesOfACommonOrARareText) {
  test::TempHome home;
  const fs::path perch = home.vynery() / "alice";
  const std::int64_t t = now();
  // This row gets id 1, the common ones get 2-3001 and the last gets 3002, so the two rare matches
  // lie at opposite ends with 3000 rows between them.
  auto first = add_rows(perch, 1, true, t - 3 * HOUR, "rare 100% word");
  auto common = add_rows(perch, 3000, true, t - 2 * HOUR, "Common");
  auto last = add_rows(perch, 1, true, t - HOUR, "RARE 100% WORD");
  ASSERT_TRUE(archive_delivered(perch, t, DEFAULT_RETENTION));
  const std::vector<std::int64_t> newest_common(common.end() - 5, common.end());

  // The five newest common matches are ids 2997-3001. The rare search asks for five and gets two,
  // which means it has to go back through the whole archive before it may stop. The `since` case
  // starts at the common rows' own second and so excludes none of them.
  const struct {
    const char* name;
    HistoryQuery query;
    std::vector<std::int64_t> expected;
  } cases[] = {
      // {from, grep, since, limit}
      {"common", {{}, "common", {}, 5}, newest_common},
      {"rare", {{}, "rare 100% w", {}, 5}, {first[0], last[0]}},
      {"rare, the newest", {{}, "Rare 100% W", {}, 1}, last},
      {"common, since", {{}, "COMMON", t - 2 * HOUR, 5}, newest_common},
      {"common, by nobody", {"carol", "common", {}, 5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = read_history(perch, c.query);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(ids_of(*found), c.expected);
  }
}

// Readers (`vyn recv`) are killed at points spread over the time one move takes; every
// message stays exactly once: pending, delivered in the spool, or archived.
TEST(HistoryArchive, ReadersKilledWhileMovingRowsLoseAndDuplicateNothing) {
  // Under Wine a reader terminated in the middle of its move has been seen to leave the test
  // waiting for good; the kill is shown on the native build.
  if (platform::is_windows()) GTEST_SKIP() << "terminating readers mid-move hangs under Wine";
  // The reader is a separate process that cannot be handed a Home, so the home is also published
  // through the environment the child inherits.
  test::TempHome home{test::set_dwy_home};
  const fs::path perch = home.vynery() / "alice";
  constexpr int ROUNDS = 6;
  constexpr int ROWS_PER_ROUND = 3000;
  std::set<std::int64_t> all;
  std::set<std::int64_t> pending_added;
  // Set by round 0, which runs undisturbed. It covers the whole life of the process, start
  // included, and is the scale for the later kills.
  std::chrono::steady_clock::duration full_move{};
  for (int round = 0; round <= ROUNDS; ++round) {
    SCOPED_TRACE(round);
    // Each round adds fresh old rows so that there is a large move to interrupt. Over the seven
    // rounds, 0 to 6, that makes 21000 delivered rows and 21 pending ones.
    for (auto id : add_rows(perch, ROWS_PER_ROUND, true, now() - HOUR, "archived text"))
      all.insert(id);
    for (auto id : add_rows(perch, 3, false, now(), "waiting")) {
      all.insert(id);
      pending_added.insert(id);
    }
    auto started = std::chrono::steady_clock::now();
    auto child = platform::Child::start(
        platform::Command::program(VYN_CLI, {"recv", "alice", "--max", "1", "--json"}));
    ASSERT_TRUE(child);
    if (round > 0) {
      // Spreads the kills evenly inside the measured time. If round 0 took 700 ms, rounds 1 to 6
      // are killed after about 100, 200 and so on up to 600 ms.
      std::this_thread::sleep_for(full_move * round / (ROUNDS + 1));
      // The child may have ended by itself already. It has not been waited for yet, so its pid
      // still belongs to it and cannot have passed to another process.
      platform::terminate_pid(child->pid());
    }
    (void)child->wait();
    child->release();
    if (round == 0) full_move = std::chrono::steady_clock::now() - started;
  }
  // Finishes whatever the killed readers left half done; the state checked below is the one after
  // a normal call has followed the interrupted ones.
  ASSERT_TRUE(archive_delivered(perch, now(), DEFAULT_RETENTION));

  auto pending = spool_ids(perch, "delivered = 0");
  auto delivered = spool_ids(perch, "delivered = 1");
  auto archived = archived_ids(perch);
  // A multiset, so an id that is both in the spool and in the archive counts twice. As a set it
  // must equal the 21021 ids added, which shows losses; its own size must match too, which shows
  // duplicates.
  std::multiset<std::int64_t> everywhere(pending.begin(), pending.end());
  everywhere.insert(delivered.begin(), delivered.end());
  everywhere.insert(archived.begin(), archived.end());
  EXPECT_EQ(std::set<std::int64_t>(everywhere.begin(), everywhere.end()), all) << "none lost";
  EXPECT_EQ(everywhere.size(), all.size()) << "none in two places, none archived twice";
  // A subset is checked, not equality, since the readers deliver some of the waiting messages.
  // What must not happen is that a delivered row turns up as pending again.
  for (auto id : pending) EXPECT_TRUE(pending_added.contains(id)) << id;
  EXPECT_LE(static_cast<std::int64_t>(delivered.size()), RECENT_KEPT);
}

// Looks at the name alone and not at a status, so any check about a spool counts as a finding.
bool has_spool_row(const DoctorOutcome& outcome) {
  for (const auto& row : outcome.checks) {
    if (row.name.starts_with("spool:")) return true;
  }
  return false;
}

// A listener and `vyn recv` each receive a thousand messages; the doctor then finds every
// spool within its limits, and the history finds a message by a word in it.
TEST(HistoryReaders, AThousandMessagesLeaveNoSpoolWarningAndCanBeFoundAgain) {
  test::TempHome home{test::set_dwy_home};
  constexpr int COUNT = 1000;
  // Queued while alice was not listening; a listener then takes them.
  add_rows(home.vynery() / "alice", COUNT, false, now(), "note");
  auto listener = Listener::start(home.layout(), "alice");
  ASSERT_TRUE(listener) << listener.error().message;
  int shown = 0;
  // The callback returns true to go on. On the 1000th message `++shown < COUNT` is false, which
  // ends run(); without that the listener would wait for more.
  ASSERT_TRUE(listener->run([&](const Message&) { return ++shown < COUNT; }));
  EXPECT_EQ(shown, COUNT);
  listener->close();

  const fs::path carol = home.vynery() / "carol";
  add_rows(carol, COUNT, false, now(), "word");
  auto received = test::vyn_cli({"recv", "carol", "--json"});
  EXPECT_EQ(test::lines_of(received.out).size(), static_cast<std::size_t>(COUNT));

  auto doctor = doctor_result(home.layout(), false);
  EXPECT_FALSE(has_spool_row(doctor));
  for (const char* id : {"alice", "carol"}) {
    // Counts pending and delivered rows together. The bound leaves room for one batch on top of
    // the rows that are kept, as a reader need not have moved the last ones.
    EXPECT_LE(static_cast<std::int64_t>(spool_ids(home.vynery() / id, "1").size()),
              RECENT_KEPT + ARCHIVE_BATCH)
        << id;
  }
  // Bodies count from 0 and ids from 1, so "note 737" is message 738. Comparing just the end of
  // the line leaves out the time, which differs from run to run.
  auto found = test::vyn_cli({"history", "alice", "--grep", "NOTE 737"});
  EXPECT_EQ(found.code, 0);
  ASSERT_EQ(test::lines_of(found.out).size(), 1u) << found.out;
  EXPECT_TRUE(found.out.ends_with("Z  #738 bob: note 737\n")) << found.out;
  // "word 12" is contained in eleven bodies, 12 and 120 to 129; a limit of one has to give the
  // newest, 129.
  auto json = test::vyn_cli({"history", "carol", "--grep", "word 12", "--limit", "1", "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["body"], "word 129");
  // Finding nothing prints nothing and exits with 1, so a script can tell it from a match.
  auto none = test::vyn_cli({"history", "carol", "--from", "nobody"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.code, 1);
}

// recv prunes by --retention, else by the settings file, else keeps 30 days.
TEST(HistoryReaders, RecvPrunesByTheOptionOrTheSettings) {
  test::TempHome home{test::set_dwy_home};
  // Each perch gets two rows of 3 days and two of 1 day. A retention of 2 days leaves two in the
  // archive; 5 days or the default leaves all four. The third case has both sources, and the
  // option wins over the settings.
  const struct {
    const char* settings;
    std::vector<std::string> options;
    std::size_t archived;
  } cases[] = {
      {nullptr, {}, 4},
      {R"({"history": {"retention_days": 2}})", {}, 2},
      {R"({"history": {"retention_days": 2}})", {"--retention", "5"}, 4},
      {nullptr, {"--retention", "2"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no option" : c.options[1]);
    fs::remove(home.layout().settings);
    if (c.settings) test::write_file(home.layout().settings, c.settings);
    const fs::path perch = home.vynery() / "alice";
    // The archive lives inside the perch, so removing the directory also clears what the previous
    // case archived.
    fs::remove_all(perch);
    add_rows(perch, 2, true, now() - 3 * DAY);
    add_rows(perch, 2, true, now() - DAY);
    // Gives recv something to receive. Once delivered it is recent and stays in the spool, so it
    // is not part of the expected counts.
    add_rows(perch, 1, false, now());
    std::vector<std::string> args{"recv", "alice"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(test::vyn_cli(args).code, 0);
    EXPECT_EQ(archived_ids(perch).size(), c.archived);
  }
}

// The archive is part of the perch: it goes with it, and a perch holding only history has
// nothing pending that would keep it.
TEST(HistoryReaders, StopRemovesAPerchWhoseOnlyContentIsHistory) {
  test::TempHome home{test::set_dwy_home};
  const fs::path perch = home.vynery() / "alice";
  // The recorded pid belongs to no running process, so stop has nobody to end and the outcome
  // depends on the perch's content.
  test::make_perch(perch, test::info_json("alice", "working", std::to_string(test::dead_pid())));
  add_rows(perch, 30, true, now() - HOUR);
  ASSERT_TRUE(archive_delivered(perch, now(), DEFAULT_RETENTION));
  // Makes sure there is an archive at all; otherwise the removal below would prove nothing about
  // history.
  ASSERT_TRUE(fs::exists(history_path(perch)));
  auto stopped = test::vyn_cli({"stop", "alice"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_FALSE(fs::exists(perch)) << stopped.out;
}

}  // namespace
}  // namespace vyn
