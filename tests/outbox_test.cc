// The outbox on a real SQLite file: each key once, the order of the queue, and when a message
// without a receipt is due to be published again.
#include "common/outbox.h"

#include <gtest/gtest.h>

#include "support/home.h"

namespace vyn {
namespace {

OutboxEntry entry(const std::string& key) {
  OutboxEntry made;
  made.key = key;
  made.to_id = "api";
  made.to_machine = "buildbox";
  made.from_id = "alice";
  made.payload = serialize_outgoing({"alice", "hello", key});
  made.created_at = 1;
  return made;
}

TEST(Outbox, EachKeyOnceAndTheQueueInTheOrderOfAdding) {
  test::TempDir dir;
  auto db = open_outbox(dir.path() / "outbox.db");
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(add_to_outbox(*db, entry("k2")).value());
  EXPECT_TRUE(add_to_outbox(*db, entry("k1")).value());
  EXPECT_FALSE(add_to_outbox(*db, entry("k2")).value());
  auto queued = queued_entries(*db, 10);
  ASSERT_EQ(queued->size(), 2u);
  EXPECT_EQ((*queued)[0].key, "k2");
  EXPECT_EQ((*queued)[1].key, "k1");
  auto message = parse_outgoing((*queued)[0].payload);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->body, "hello");
  EXPECT_EQ(message->key, "k2");
  ASSERT_TRUE(mark_receipt(*db, "k1", OutboxState::Delivered, "").has_value());
  auto counts = outbox_counts(*db);
  EXPECT_EQ(counts->queued, 1);
  EXPECT_EQ(counts->delivered, 1);
}

TEST(Outbox, AMessageWithoutReceiptIsDueAgainAfterTwiceTheWaitEachTime) {
  test::TempDir dir;
  auto db = open_outbox(dir.path() / "outbox.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(add_to_outbox(*db, entry("k")).has_value());
  auto due_at = [&](std::int64_t now) { return unreceipted_entries(*db, now, 30, 10)->size(); };
  ASSERT_TRUE(mark_stored(*db, "k", 1000).has_value());
  EXPECT_EQ(due_at(1029), 0u);
  EXPECT_EQ(due_at(1030), 1u);
  ASSERT_TRUE(mark_stored(*db, "k", 1030).has_value());  // published again
  EXPECT_EQ(due_at(1089), 0u);
  EXPECT_EQ(due_at(1090), 1u);
  for (std::int64_t at = 2000; at < 2020; ++at) ASSERT_TRUE(mark_stored(*db, "k", at).has_value());
  EXPECT_EQ(due_at(2019 + 30 * 1024 - 1), 0u);
  EXPECT_EQ(due_at(2019 + 30 * 1024), 1u);
  ASSERT_TRUE(mark_receipt(*db, "k", OutboxState::Delivered, "").has_value());
  EXPECT_EQ(due_at(1'000'000), 0u);
}

}  // namespace
}  // namespace vyn
