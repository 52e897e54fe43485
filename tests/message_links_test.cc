// What travels with a message beyond its row: stored beside it, read back by every reader,
// carried into the archive by the history's move, and the expiry of messages nobody took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/history.h"
#include "common/message.h"
#include "common/outbox.h"
#include "common/perch_files.h"
#include "common/sent_record.h"
#include "common/spool.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

std::int64_t scalar(Connection& db, std::string_view sql) {
  auto query = db.prepare(sql);
  EXPECT_TRUE(query);
  if (!query || !*query->step()) return -1;
  return query->column_int64(0).value_or(-1);
}

TEST(MessageLinks, ThreadsAreTheKeysFirstDigits) {
  const std::string key = new_message_key();
  EXPECT_EQ(thread_of_key(key), key.substr(0, THREAD_DIGITS));
  EXPECT_TRUE(is_thread(thread_of_key(key)));
  EXPECT_EQ(thread_of_key("not a key"), "");
  EXPECT_EQ(thread_of(key, {}), thread_of_key(key));
  EXPECT_EQ(thread_of(key, {.thread = std::string(THREAD_DIGITS, 'a')}),
            std::string(THREAD_DIGITS, 'a'));
}

// Each reader of the spool (the look-and-mark reader, a claim, a peek and the partial peek)
// and the history give back what was stored with the message; a plain keyed message gets its
// key's own thread, a keyless one none.
TEST(MessageLinks, EveryReaderSeesWhatWasStored) {
  TempHome home;
  const fs::path perch = home.vynery() / "bob";
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  const std::string asked = new_message_key(), answer = new_message_key(),
                    plain = new_message_key();
  const MessageLinks links{.reply_to = asked,
                           .thread = thread_of_key(asked),
                           .ttl_seconds = 3600,
                           .request_deadline = 2'000'000'000};
  const std::vector<OutgoingMessage> batch{
      {"alice", "answer", answer, std::nullopt, links}, {"alice", "plain", plain}, {"", "keyless"}};
  for (const auto& stored : store_messages(*db, perch, batch)) ASSERT_TRUE(stored);
  EXPECT_EQ(scalar(*db, "SELECT ttl_seconds FROM messages WHERE body = 'answer'"), 3600);

  auto check = [&](const Message& m) {
    SCOPED_TRACE(m.body);
    if (m.body == "answer") {
      EXPECT_EQ(m.key, answer);
      EXPECT_EQ(m.links.reply_to, asked);
      EXPECT_EQ(m.links.thread, thread_of_key(asked));
      EXPECT_EQ(m.links.request_deadline, 2'000'000'000);
    } else if (m.body == "plain") {
      EXPECT_EQ(m.key, plain);
      EXPECT_EQ(m.links, (MessageLinks{.thread = thread_of_key(plain)}));
    } else {
      EXPECT_EQ(m.key, "");
      EXPECT_EQ(m.links, MessageLinks{});
    }
  };
  auto peeked = peek_pending(*db);
  ASSERT_TRUE(peeked);
  ASSERT_EQ(peeked->size(), 3u);
  for (const auto& m : *peeked) check(m);
  auto parts = peek_pending_prefix(*db, std::nullopt, 3);
  ASSERT_TRUE(parts);
  for (const auto& part : *parts) EXPECT_EQ(part.message.key, (*peeked)[&part - &(*parts)[0]].key);
  auto reader = PendingReader::prepare(*db);
  ASSERT_TRUE(reader);
  auto first = reader->next();
  ASSERT_TRUE(first && *first);
  check(**first);
  ASSERT_TRUE(reader->mark_delivered((*first)->id));
  for (;;) {
    auto claimed = claim_next(*db);
    ASSERT_TRUE(claimed);
    if (!*claimed) break;
    check(**claimed);
  }
  auto found = find_message(*db, (*first)->id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->links.ttl_seconds, 3600);

  auto spooled = read_history(perch, {});
  ASSERT_TRUE(spooled);
  for (const auto& m : *spooled) check(m);
  ASSERT_TRUE(archive_delivered(perch, *now_secs() + 3600, DEFAULT_RETENTION));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM message_links"), 0) << "links leave with rows";
  auto archived = read_history(perch, {});
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 3u);
  for (const auto& m : *archived) check(m);
  auto thread = read_history(perch, {.thread = thread_of_key(asked)});
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->size(), 1u);
  EXPECT_EQ(thread->front().body, "answer");
}

// What goes to another machine carries the links as the frame does, and what is not well
// formed arrives without them.
TEST(MessageLinks, TravelToAnotherMachineWithTheMessage) {
  const std::string key = new_message_key(), asked = new_message_key();
  const MessageLinks links{.reply_to = asked,
                           .thread = thread_of_key(asked),
                           .ttl_seconds = 90,
                           .request_deadline = 1'800'000'000};
  auto parsed = parse_outgoing(serialize_outgoing({"alice", "hi", key, std::nullopt, links}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->view().links, links);
  auto bad = parse_outgoing(R"({"from":"a","body":"b","key":")" + key +
                            R"(","reply_to":"xyz","thread":7,"ttl_seconds":-3})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->links, MessageLinks{});
}

// A message past its ttl is shown and counted by no reader, and the next move takes it into
// the archive marked expired, where the history does not show it either; one still in time
// stays pending.
TEST(MessageLinks, ExpiredMessagesLeaveUnshown) {
  TempHome home;
  const fs::path perch = home.vynery() / "bob";
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  const std::string late = new_message_key();
  ASSERT_TRUE(
      store_message(*db, perch, {"alice", "late", late, std::nullopt, {.ttl_seconds = 60}}));
  ASSERT_TRUE(
      store_message(*db, perch, {"alice", "timely", {}, std::nullopt, {.ttl_seconds = 600}}));
  ASSERT_TRUE(db->execute("UPDATE messages SET created_at = created_at - 120"));
  EXPECT_EQ(*pending_count(*db), 1);
  EXPECT_EQ(*pending_count_if_present(perch), 1);
  auto peeked = peek_pending(*db);
  ASSERT_TRUE(peeked);
  ASSERT_EQ(peeked->size(), 1u);
  EXPECT_EQ(peeked->front().body, "timely");
  EXPECT_EQ((*state_of_key(*db, late, *now_secs()))->expired, true);

  auto moved = archive_delivered(perch, *now_secs(), DEFAULT_RETENTION, MOVE_AT_LEAST);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1) << "an expired message moves however few rows can";
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages"), 1);
  auto archive = Connection::open(history_path(perch));
  ASSERT_TRUE(archive);
  EXPECT_EQ(scalar(*archive, "SELECT expired FROM message_links"), 1);
  EXPECT_EQ(read_history(perch, {})->size(), 0u);
}

// A spool made before the tables beside `messages` existed: opening it adds them, and its
// rows read as before, without links.
TEST(MessageLinks, OldSpoolsGainTheTables) {
  TempHome home;
  const fs::path perch = home.vynery() / "bob";
  fs::create_directories(perch);
  {
    auto old = Connection::open(spool_path(perch));
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->execute(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
        "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(old->execute(
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'old', 1, 1)"));
  }
  auto history = read_history(perch, {});
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().key, "");
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  ASSERT_TRUE(store_message(*db, perch, {"a", "new", new_message_key()}));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM message_links"), 1);
}

// The sent record keeps one row per key: a retry records once, and a message once stored stays
// recorded as stored whatever a later try of it said.
TEST(SentRecord, ARetryUnderTheSameKeyRecordsOnce) {
  TempHome home;
  const fs::path perch = home.vynery() / "me";
  fs::create_directories(perch);
  const std::string key = new_message_key();
  SentMessage sent{.key = key, .to = "api", .body = "hi", .created_at = 10, .status = "failed"};
  sent.thread = thread_of_key(key);
  auto first = record_sent(perch, sent);
  ASSERT_TRUE(first) << first.error().message;
  sent.status = "queued";
  EXPECT_EQ(*record_sent(perch, sent), *first);
  sent.status = "failed";
  EXPECT_EQ(*record_sent(perch, sent), *first);
  auto rows = read_sent(perch, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().status, "queued");
  EXPECT_EQ((*sent_by_key(perch, key))->id, *first);
  EXPECT_FALSE(*sent_by_key(perch, new_message_key()));
  EXPECT_TRUE(read_sent(home.vynery() / "nobody", {})->empty()) << "nothing is created";
  EXPECT_FALSE(fs::exists(home.vynery() / "nobody"));

  // The record is kept as long as the archive keeps what the perch received.
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->execute("INSERT INTO messages (from_id, body, created_at, delivered) "
                  "VALUES ('api', 'old', 20, 1)"));
  ASSERT_TRUE(archive_delivered(perch, *now_secs(), DEFAULT_RETENTION));
  EXPECT_TRUE(read_sent(perch, {})->empty());
}

}  // namespace
}  // namespace vyn
