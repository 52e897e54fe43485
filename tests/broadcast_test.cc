/*
 * Checks that a message sent to everyone reaches each perch that should have it, as a separate
 * copy with its own key, all in one thread. The first tests call broadcast_result in the test
 * process on a home laid out by the fixture; the later ones run `vyn send --all` and check its
 * exit code, output and error text. Both then open the spool databases directly, so what was
 * reported is compared with what was stored. The sender's record of sent messages is read back as
 * well, including a copy that failed.
 */
#include "vyn/broadcast.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/message.h"
#include "common/sent_record.h"
#include "common/spool.h"
#include "platform/process.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::info_json;
using test::make_perch;
using test::TempHome;
using test::vyn_cli;

// The test process outlives every check made here, so a perch recorded with this pid has a running
// process behind it, unlike one given dead_pid().
std::string own_pid() { return std::to_string(platform::current_pid()); }

// What a perch's spool holds: each message's sender and body, with the key it was stored under.
struct SpoolRow {
  std::string from;
  std::string body;
  std::string key;
  std::string thread;  // as its links name it
};

// Rows come in id order, so back() is the newest message. The inner join on message_keys leaves
// out a message that has no key, while the left join keeps one without links and gives it an empty
// thread.
std::vector<SpoolRow> stored_at(const fs::path& perch_dir) {
  std::vector<SpoolRow> rows;
  // A perch that no message has reached may have no database; it reads as empty, which lets tests
  // assert that nothing arrived.
  if (!fs::exists(perch_dir / "spool.db")) return rows;
  auto db = Connection::open(perch_dir / "spool.db");
  EXPECT_TRUE(db) << db.error().message;
  auto query = db->prepare(
      "SELECT m.from_id, m.body, k.key, COALESCE(l.thread, '') FROM messages m JOIN message_keys k "
      "ON k.message_id = m.id LEFT JOIN message_links l ON l.message_id = m.id ORDER BY m.id");
  EXPECT_TRUE(query) << query.error().message;
  while (*query->step()) {
    rows.push_back({*query->column_text(0), *query->column_text(1), *query->column_text(2),
                    *query->column_text(3)});
  }
  return rows;
}

// A home with the kinds of perch a broadcast must tell apart: the sender, an agent that is
// listening, one that is not, a worker, the agent side's vethra, a person's mailbox (a record
// and no `ready`), and a folder that holds no agent.
class BroadcastHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path v = home_.vynery();
    make_perch(v / "alice", info_json("alice", "listener", own_pid()), true);
    make_perch(v / "bob", info_json("bob", "listener", own_pid()), true);
    make_perch(v / "carol", info_json("carol", "listener", std::to_string(test::dead_pid())));
    // The pid is the JSON string "n/a", quotes included, so no process can be looked up for this
    // worker. It is nested two folders below carol and still has to be found.
    make_perch(v / "carol" / "nested" / "carol-w1", info_json("carol-w1", "listener", "\"n/a\""),
               true);
    make_perch(v / "carol" / "nested" / "carol-vethra", info_json("carol-vethra", "vethra"));
    make_perch(v / "me", info_json("me", "listener", std::to_string(test::dead_pid())));
    fs::create_directories(v / "scratch-7");
  }
  const Home& home() const { return layout_; }
  fs::path perch(const std::string& id) const {
    // Only the worker needs its nested path spelled out; every other id used with this helper sits
    // directly under the vynery.
    return id == "carol-w1" ? home_.vynery() / "carol" / "nested" / id : home_.vynery() / id;
  }

  TempHome home_;
  // Built from home_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  Home layout_ = home_.layout();
};

TEST_F(BroadcastHome, EveryAgentButTheSenderGetsItsOwnCopyInOneThread) {
  // Both passes, on one thread and on BROADCAST_THREADS, must give the same result. They share one
  // home, so in the second pass each spool already holds a message, which is why the checks below
  // look at the last row and filter the outbox by thread.
  for (std::size_t threads : {std::size_t{1}, BROADCAST_THREADS}) {
    SCOPED_TRACE(threads);
    // The blanks and the newline around the body are there to be trimmed: the spools must hold
    // "main is broken".
    auto outcome = broadcast_result(home(), "alice", "  main is broken \n", {.threads = threads});
    ASSERT_TRUE(outcome) << outcome.error().message;
    std::vector<std::string> targets;
    std::set<std::string> keys;
    for (const auto& copy : outcome->copies) {
      targets.push_back(copy.target);
      ASSERT_TRUE(copy.outcome) << copy.outcome.error().message;
      // Even bob's copy is Queued, since the fixture only lays out perches and starts no listener
      // to take it.
      EXPECT_EQ(copy.outcome->status, SendStatus::Queued) << copy.target;
      EXPECT_EQ(thread_of_key(copy.key), outcome->thread);
      keys.insert(copy.key);
      // The copy is the one message of this broadcast in that spool, under its own key.
      const auto rows = stored_at(perch(copy.target));
      // Stops the test before back() is called on an empty vector, which would be undefined.
      ASSERT_FALSE(rows.empty()) << copy.target;
      EXPECT_EQ(rows.back().from, "alice");
      EXPECT_EQ(rows.back().body, "main is broken");
      EXPECT_EQ(rows.back().key, copy.key);
      EXPECT_EQ(rows.back().thread, outcome->thread);
    }
    // The sender's outbox holds every copy, in the thread.
    auto sent = read_sent(perch("alice"), {.thread = outcome->thread});
    ASSERT_TRUE(sent);
    std::vector<std::string> outbox;
    for (const auto& row : *sent) outbox.push_back(row.to + " " + row.status);
    EXPECT_EQ(outbox, (std::vector<std::string>{"bob queued", "carol queued", "carol-w1 queued",
                                                "me queued"}));
    EXPECT_EQ(targets, (std::vector<std::string>{"bob", "carol", "carol-w1", "me"}));
    // A set drops duplicates, so equal sizes mean that no two copies share a key.
    EXPECT_EQ(keys.size(), targets.size());
    EXPECT_EQ(outcome->thread.size(), THREAD_DIGITS);
    EXPECT_TRUE(all_stored(*outcome));
  }
  EXPECT_TRUE(stored_at(perch("alice")).empty());
  EXPECT_TRUE(stored_at(home_.vynery() / "carol" / "nested" / "carol-vethra").empty());
}

TEST_F(BroadcastHome, OnlineLeavesOutWhoIsNotListening) {
  auto outcome = broadcast_result(home(), "alice", "stop pushing", {.online_only = true});
  ASSERT_TRUE(outcome);
  std::vector<std::string> targets;
  for (const auto& copy : outcome->copies) targets.push_back(copy.target);
  // carol and me have a dead pid and no `ready`. carol-w1 stays in although its pid is not a
  // number, so a worker must not be judged by its pid.
  EXPECT_EQ(targets, (std::vector<std::string>{"bob", "carol-w1"}));
  EXPECT_TRUE(stored_at(perch("carol")).empty());
  EXPECT_TRUE(stored_at(perch("me")).empty());
}

TEST_F(BroadcastHome, TheSenderIsLeftOutInAnyCaseAndWithoutASenderNobodyIs) {
  auto shouted = broadcast_result(home(), "ALICE", "hi");
  ASSERT_TRUE(shouted);
  for (const auto& copy : shouted->copies) EXPECT_NE(copy.target, "alice");
  EXPECT_TRUE(stored_at(perch("alice")).empty());

  auto anonymous = broadcast_result(home(), "", "hi");
  ASSERT_TRUE(anonymous);
  // With no sender to leave out, the five are alice, bob, carol, carol-w1 and me; the vethra and
  // scratch-7 still get nothing.
  EXPECT_EQ(anonymous->copies.size(), 5u);
  // Exactly one also confirms that the earlier broadcast from "ALICE" left nothing here.
  EXPECT_EQ(stored_at(perch("alice")).size(), 1u);
}

TEST_F(BroadcastHome, WhatEveryCopyWouldRefuseIsRefusedBeforeAnythingIsSent) {
  EXPECT_TRUE(broadcast_result(home(), "a b", "hi").error().is(ErrorCode::InvalidId));
  // One byte over the limit, the smallest body that is too long.
  const std::string too_long(MAX_BODY_BYTES + 1, 'x');
  EXPECT_TRUE(broadcast_result(home(), "alice", too_long).error().is(ErrorCode::Usage));
  for (const char* id : {"bob", "carol", "me"}) EXPECT_TRUE(stored_at(perch(id)).empty()) << id;
}

// ---- the tool ----

class BroadcastCli : public ::testing::Test {
 protected:
  TempHome home_{test::SetDwyHome{}};
};

TEST_F(BroadcastCli, ACopyThatCannotBeStoredIsReportedBesideTheOthers) {
  const fs::path v = home_.vynery();
  make_perch(v / "alice", info_json("alice"));
  make_perch(v / "bob", info_json("bob", "listener", std::to_string(test::dead_pid())));
  make_perch(v / "dave", info_json("dave", "listener", std::to_string(test::dead_pid())));
  make_perch(v / "broken", info_json("broken", "listener", std::to_string(test::dead_pid())));
  fs::create_directories(v / "broken" / "spool.db");  // no database can be opened there

  auto sent = vyn_cli({"send", "--all", "main", "is", "broken", "--from", "alice"});
  // One failed copy is enough for exit code 2, although the other two were stored and are reported
  // on standard output.
  EXPECT_EQ(sent.code, 2) << sent.err;
  EXPECT_EQ(sent.out,
            "queued for bob (not listening; it picks the message up later)\n"
            "queued for dave (not listening; it picks the message up later)\n");
  // Position 0 means the error text starts with this; the reason that follows is left open.
  EXPECT_EQ(sent.err.find("vyn: could not queue the message for broken: "), 0u) << sent.err;
  for (const char* id : {"bob", "dave"}) {
    // Must run before the --json send below, which adds a second message to both spools.
    ASSERT_EQ(stored_at(v / id).size(), 1u) << id;
    EXPECT_EQ(stored_at(v / id)[0].body, "main is broken");
  }

  // The sender's outbox says what came of each copy.
  auto recorded = read_sent(v / "alice", {});
  ASSERT_TRUE(recorded);
  std::vector<std::string> outbox;
  for (const auto& row : *recorded) outbox.push_back(row.to + " " + row.status);
  // The failed copy is recorded too, so the sender can see who did not get the message.
  EXPECT_EQ(outbox, (std::vector<std::string>{"bob queued", "broken failed", "dave queued"}));

  auto json = vyn_cli({"send", "--all", "again", "--from", "alice", "--json"});
  EXPECT_EQ(json.code, 2);
  auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["outcomes"].size(), 2u);
  // Compares the whole object, so an added or missing field fails the test.
  EXPECT_EQ(parsed["outcomes"][0],
            nlohmann::json::parse(R"({"target":"bob","status":"queued","queued":true})"));
  ASSERT_EQ(parsed["errors"].size(), 1u);
  EXPECT_EQ(parsed["errors"][0]["target"], "broken");
  EXPECT_EQ(parsed["thread"].get<std::string>().size(), THREAD_DIGITS);
}

TEST_F(BroadcastCli, ExitStatusAndWordsForEachWayItEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The order matters, because the cases share one home. The first needs alice to be alone, and
  // bob exists from the second on. Exit code 1 stands for nothing sent without a usage error, 2
  // for arguments that do not fit together. The "--" in the third case ends the options, so "-5
  // degrees" is taken as the body.
  const std::vector<Case> cases{
      {"nobody to send to",
       {"send", "--all", "hi", "--from", "alice"},
       1,
       "no perch to send to, nothing sent\n",
       ""},
      {"an empty body",
       {"send", "--all", " ", "--from", "alice"},
       1,
       "empty message, nothing sent to bob\n",
       ""},
      {"every copy stored",
       {"send", "--all", "--from", "alice", "--", "-5 degrees"},
       0,
       "queued for bob (not listening; it picks the message up later)\n",
       ""},
      {"--online alone",
       {"send", "bob", "hi", "--online"},
       2,
       "",
       "vyn: send: --online goes with --all (see 'vyn help send')\n"},
      {"no body", {"send", "--all"}, 2, "", "vyn: send: BODY is required (see 'vyn help send')\n"},
      {"a reply to everyone",
       {"send", "--all", "yes", "--reply-to", "1", "--from", "alice"},
       2,
       "",
       "vyn: send: --reply-to answers one message: it does not go with --all\n"},
  };
  make_perch(home_.vynery() / "alice", info_json("alice"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding bob only now gives the empty body a target to name; made earlier, he would spoil the
    // "nobody to send to" case.
    if (std::string(c.name) == "an empty body") {
      make_perch(home_.vynery() / "bob",
                 info_json("bob", "listener", std::to_string(test::dead_pid())));
    }
    auto result = vyn_cli(c.args);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // Of all the cases only "every copy stored" may leave a message, so a refused one that still
  // wrote something would show up here.
  ASSERT_EQ(stored_at(home_.vynery() / "bob").size(), 1u);
  EXPECT_EQ(stored_at(home_.vynery() / "bob")[0].body, "-5 degrees");

  // Every copy expires as a single send with --ttl would.
  EXPECT_EQ(vyn_cli({"send", "--all", "lunch?", "--ttl", "30m", "--from", "alice"}).code, 0);
  auto db = Connection::open(home_.vynery() / "bob" / "spool.db");
  ASSERT_TRUE(db);
  auto ttl = db->prepare("SELECT ttl_seconds FROM messages WHERE body = 'lunch?'");
  ASSERT_TRUE(ttl && ttl->step() == true);
  // 30m is stored in seconds, 30 * 60 = 1800. A missing value becomes 0 and fails the comparison.
  EXPECT_EQ(ttl->column_int64(0).value_or(0), 30 * 60);
}

}  // namespace
}  // namespace vyn
