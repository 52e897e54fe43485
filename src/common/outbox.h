// The outbox: the messages this home sends to agents on other machines, `remote/outbox.db`, an
// SQLite store of its own beside the perches' spools.
//
// A send commits the message to it with its key (each key once, so a retry stores nothing
// more) and wakes the bridge, which publishes each queued row to the engine in the order the
// rows were added, under the message's key, and marks it "stored" when the engine
// acknowledged it; the receiving machine's receipt marks it "delivered" (or "undeliverable",
// with the receiver's reason). A row stays after that, as the record of what was sent. Every
// step is one transaction and safe to repeat. Calls work on a connection the caller holds,
// which belongs to one thread; any number of processes may use the outbox at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"
#include "common/spool.h"

namespace vyn {

enum class OutboxState { Queued, Stored, Delivered, Undeliverable };
std::string_view outbox_state_word(OutboxState state);

struct OutboxEntry {
  std::string key;
  std::string to_id;
  std::string to_machine;
  std::string from_id;
  std::string payload;  // the outgoing message as serialize_outgoing wrote it
  OutboxState state = OutboxState::Queued;
  std::int64_t created_at = 0;
  std::int64_t published_at = 0;  // when the engine last acknowledged it; 0 before
  std::int64_t attempts = 0;      // publishes tried
  std::string last_error;         // why the last publish failed, or the receiver's reason
};

struct OutboxCounts {
  std::int64_t queued = 0;     // waiting for the engine
  std::int64_t stored = 0;     // stored by the engine, no receipt yet
  std::int64_t delivered = 0;  // in the receiver's spool
  std::int64_t undeliverable = 0;
};

Result<Connection> open_outbox(const std::filesystem::path& file);

// Adds a queued row; false (and nothing changed) when the key is there already.
Result<bool> add_to_outbox(Connection& db, const OutboxEntry& entry);
// The row of `key`; nothing when there is none.
Result<std::optional<OutboxEntry>> outbox_entry(Connection& db, std::string_view key);
// Up to `max` queued rows, oldest first.
Result<std::vector<OutboxEntry>> queued_entries(Connection& db, std::int64_t max);
// Up to `max` rows the engine stored whose receipt has not come in time, oldest first: the
// ones to publish again at `now`. A row waits `first_wait` seconds after its first publish,
// and twice as long after each one since, up to 1024 times as long: a machine that is away
// for days gets its messages again a few times a day, not every half minute.
Result<std::vector<OutboxEntry>> unreceipted_entries(Connection& db, std::int64_t now,
                                                     std::int64_t first_wait, std::int64_t max);
// The engine acknowledged the row at `now` (a queued row becomes stored; a row already
// stored, republished, keeps its state with the new time).
Result<void> mark_stored(Connection& db, std::string_view key, std::int64_t now);
// A publish failed for `reason`; the row stays queued.
Result<void> note_publish_failure(Connection& db, std::string_view key, std::string_view reason);
// The receipt came: Delivered, or Undeliverable with the receiver's reason.
Result<void> mark_receipt(Connection& db, std::string_view key, OutboxState state,
                          std::string_view reason);
Result<OutboxCounts> outbox_counts(Connection& db);

// An outgoing message that owns its text, as a bridge takes it from the outbox.
struct OwnedOutgoing {
  std::string from;
  std::string body;
  std::string key;
  std::optional<std::string> answers_token;
  MessageLinks links = {};
  OutgoingMessage view() const;
};
// The message as one JSON object, every field it holds, for the engine to carry.
std::string serialize_outgoing(const OutgoingMessage& message);
// Nothing for text that is no such object (or lacks its body or key).
std::optional<OwnedOutgoing> parse_outgoing(std::string_view text);

}  // namespace vyn
