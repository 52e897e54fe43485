// History: the delivered messages of an agent, from its perch's archive and the delivered rows
// still in its spool (common/history.h), oldest first. Reads only: creates nothing and takes
// nothing. Caller's thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/history.h"
#include "common/home.h"
#include "common/message.h"

namespace vyn {

// Hands every delivered message of `id` that `query` selects to `show`, oldest first; returns
// how many. Fails as recv does: an invalid id, no perch, a store that cannot be read.
Result<std::size_t> history_messages(const Home& home, std::string_view id,
                                     const HistoryQuery& query,
                                     const std::function<void(const Message&)>& show);

// One message of a conversation as its agent's history shows it: one it received (delivered,
// from its archive or spool) or one it sent (from its sent record).
struct HistoryEntry {
  bool sent = false;
  // Received: the message as stored. Sent: the sent record's id, the agent as sender, body, time,
  // key and links.
  Message message;
  std::string peer;  // the sender of a received message, the recipient of a sent one
  // "received"; for a sent message what became of it: "answered" (a reply to it came),
  // "shown" (its recipient marked it delivered), "expired" (it left unread, past its ttl),
  // "stored" (queued or sent, not yet shown) or "failed" (the send stored it nowhere); sent to
  // another machine, what the bridge's outbox says instead of shown: "queued" (not yet with the
  // engine), "stored" (with the engine), "delivered" (in the recipient's spool, the receiving
  // bridge's receipt says) or "undeliverable".
  std::string state;
  std::string sent_as;  // a sent message: what the send said ("sent", "queued", "failed")
};

// What a history shows of both directions: the received messages `query` selects and the sent
// ones the same filters select (its `from` keeps only received ones, `with` those exchanged with
// one agent; its `limit` the newest of both together).
struct ConversationQuery {
  HistoryQuery received;
  std::optional<std::string> with = std::nullopt;
};

// The messages of `id`'s history, both directions, oldest first; fails as history_messages
// does. The state of a sent message is read, read-only, from the recipient's perch on this
// machine and from the agent's own received messages.
Result<std::vector<HistoryEntry>> conversation(const Home& home, std::string_view id,
                                               const ConversationQuery& query);

// The thread `given` names for agent `id`: a thread's THREAD_DIGITS hex digits as they are, or
// the id of a message `id` received (its thread). Usage when it is neither.
Result<std::string> thread_named(const Home& home, std::string_view id, std::string_view given);

}  // namespace vyn
