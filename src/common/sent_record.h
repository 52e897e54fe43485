// The sent record: a perch's record of the messages it sent, the `sent` table in its `history.db`
// (beside the archive of what it received, history.h), so that its history shows both
// directions of a conversation.
//
// A row is written once a send's outcome is known, one per message key: a send retried under
// the same key updates its row's state instead of adding one. A send that was refused before
// anything was tried (no perch, an empty body) leaves no row; one that failed to store its
// message anywhere leaves a row in state "failed". Each call opens its own connection and
// closes it before returning; none throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"
#include "common/message.h"

namespace vyn {

// What the send said of the message: stored for its target ("sent" to a listener or
// "queued" in its spool), or "failed".
inline constexpr std::string_view SENT_STORED = "sent";
inline constexpr std::string_view SENT_QUEUED = "queued";
inline constexpr std::string_view SENT_FAILED = "failed";

struct SentMessage {
  std::int64_t id = 0;  // the record's own id, which the sender's readers show
  std::string key;
  std::string to;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
  std::string reply_to = {};  // the key of the message it answers
  std::string thread = {};
  std::string status = {};  // SENT_STORED, SENT_QUEUED or SENT_FAILED
};

// Records `message` in the sent record of the perch at `perch_dir` (its id is ignored): a new row,
// or the state of the row of its key. Returns the row's id.
Result<std::int64_t> record_sent(const std::filesystem::path& perch_dir,
                                 const SentMessage& message);

// record_sent for each of `messages`, on one connection and in one transaction: what a
// broadcast sent.
Result<void> record_all_sent(const std::filesystem::path& perch_dir,
                             std::span<const SentMessage> messages);

// The row of `key`, when the perch sent a message of that key; read-only, nothing created.
Result<std::optional<SentMessage>> sent_by_key(const std::filesystem::path& perch_dir,
                                               std::string_view key);

struct SentQuery {
  std::optional<std::string> to = {};      // only to this agent
  std::optional<std::string> thread = {};  // only of this thread
  std::optional<std::string> grep = {};    // only bodies containing this text, ignoring case
  std::optional<std::int64_t> since = {};  // only sent at or after this time
};
// What the perch sent, oldest first; read-only, nothing created.
Result<std::vector<SentMessage>> read_sent(const std::filesystem::path& perch_dir,
                                           const SentQuery& query);

}  // namespace vyn
