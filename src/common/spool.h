// The spool: an SQLite queue of messages waiting for one agent, `spool.db` in its perch.
//
// Send appends to it when a message cannot be delivered directly; a listener appends every
// message it reads off a connection before it shows it; list counts what is still pending;
// the doctor measures it. A reader (listen, recv) looks at the next pending message, shows it
// and only then marks it delivered (PendingReader), one reader at a time per perch; ring takes
// its answer by marking it delivered in the same statement that selects it. The readers later
// move delivered rows into the perch's history (history.h). The directory-level calls open
// their own connection (WAL,
// 5000 ms busy timeout) and close it before returning, and create the perch directory and the
// database when they are missing; the receiving calls work on a connection the caller holds
// open, which belongs to one thread. Any number of processes may use one spool at once.
// Every operation returns its result or an Error; none throws.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db.h"
#include "common/message.h"

namespace vyn {

struct SpoolStats {
  std::int64_t messages = 0;     // rows of every kind
  std::int64_t body_length = 0;  // characters (not bytes) of all bodies
};

// Seconds since the Unix epoch; fails with "System clock before UNIX epoch".
Result<std::int64_t> now_secs();

// Directory-level operations: take the perch directory.
Result<Connection> open_spool(const std::filesystem::path& perch_dir);
// open_spool for a receiver that claims on the connection: its commits do not wait for the
// disk (synchronous=NORMAL). A power loss can then undo the last claims, so a message is
// shown again; it never undoes an append, which other connections commit with a sync.
Result<Connection> open_spool_for_reader(const std::filesystem::path& perch_dir);
// Moves what the WAL holds into `spool.db` as far as no reader needs it, waiting for nobody;
// for a long-lived process such as a listener, between messages. SQLite also does this by
// itself once the WAL passes 1000 pages.
Result<void> checkpoint_spool(Connection& db);
Result<void> enqueue_at(const std::filesystem::path& perch_dir, std::string_view from_id,
                        std::string_view body,
                        std::optional<std::string_view> answers_token = std::nullopt);
Result<std::int64_t> pending_count_at(const std::filesystem::path& perch_dir);
Result<SpoolStats> spool_stats_at(const std::filesystem::path& perch_dir);

// Read-side counterparts for reports about a perch found on disk: a perch without `spool.db`
// has nothing queued, so they answer 0 (or empty stats) and create nothing. An existing spool
// is opened read-only and its schema left as it is; only one that lacks the table or one of
// its columns is opened as above, which adds them. A spool that cannot be read is the
// Error.
Result<std::int64_t> pending_count_if_present(const std::filesystem::path& perch_dir);
Result<SpoolStats> spool_stats_if_present(const std::filesystem::path& perch_dir);

// ---- Receiving, on a connection from open_spool ----

// Takes the oldest pending message (not delivered, not expired) whose id is above `after_id`:
// marks it delivered and returns it in one statement; nothing when none is pending. Ids only
// grow, so a receiver that passes the last id it took skips the delivered rows below it
// instead of stepping over every one of them again at each claim.
Result<std::optional<Message>> claim_next(Connection& db, std::int64_t after_id = 0);
// claim_next with its statement prepared once, for a receiver that takes many messages on
// one connection. It must not outlive that connection.
class ClaimStatement {
 public:
  static Result<ClaimStatement> prepare(Connection& db);
  Result<std::optional<Message>> next(std::int64_t after_id = 0);

 private:
  ClaimStatement(Connection& db, Statement statement)
      : db_(&db), statement_(std::move(statement)) {}
  Connection* db_;
  Statement statement_;
};
// What a reader that shows a message before it marks it uses: the oldest pending message
// above an id, left pending, and then the mark. Both statements are prepared once. It must
// not outlive its connection. Only one reader at a time may use a spool this way (see
// reader_lock.h): the mark is what keeps a message from being shown again.
//
// The body is read straight into the Message, the one copy a reader holds of it. With
// `admit`, the reader is told the body's size in bytes before it is read: false leaves the
// message unread and pending, and next() returns it as deferred.
class PendingReader {
 public:
  struct Look {
    std::optional<Message> message;  // nothing: none pending, or deferred
    bool deferred = false;           // one is pending but `admit` declined its size
  };
  static Result<PendingReader> prepare(Connection& db);
  Result<std::optional<Message>> next(std::int64_t after_id = 0);
  Result<Look> next(std::int64_t after_id, const std::function<bool(std::size_t)>& admit);
  // Marks the message delivered; false when it was no longer pending.
  Result<bool> mark_delivered(std::int64_t id);

 private:
  PendingReader(Connection& db, Statement next, Statement mark, Statement links)
      : db_(&db), next_(std::move(next)), mark_(std::move(mark)), links_(std::move(links)) {}
  Result<Look> read_pending_row(const std::function<bool(std::size_t)>& admit);
  Connection* db_;
  Statement next_;
  Statement mark_;
  Statement links_;
};
// Marks the messages `ids` delivered in one write transaction: one commit for a batch that
// was shown in one piece. A message no longer pending is left as it is.
Result<void> mark_all_delivered(Connection& db, const std::vector<std::int64_t>& ids);
// The same, among the pending messages from `from_id` whose id is above `after_id`.
Result<std::optional<Message>> claim_next_from(Connection& db, std::string_view from_id,
                                               std::int64_t after_id);
// The first pending message above `after_id` that answers the request named `token` (linked
// to it in the `answers` table), or else, when `from_id` is not empty, one from `from_id`
// that is linked to no request; marks it delivered and returns it in one statement.
Result<std::optional<Message>> claim_answer(Connection& db, std::string_view token,
                                            std::string_view from_id, std::int64_t after_id);
// Up to `max` pending messages (all when nothing), oldest first, leaving them pending.
Result<std::vector<Message>> peek_pending(Connection& db,
                                          std::optional<std::int64_t> max = std::nullopt);
// peek_pending for a reader that shows at most `characters` of each body: the body is read
// from the file only as far as that (SQLite's incremental reads), so a huge body never enters
// memory whole. A body that is not text fails as in peek_pending.
Result<std::vector<MessagePart>> peek_pending_prefix(Connection& db,
                                                     std::optional<std::int64_t> max,
                                                     std::size_t characters);
// The number of pending messages, on the caller's connection.
Result<std::int64_t> pending_count(Connection& db);
// The highest message id the spool holds (0 when it has none): later messages have higher ids.
Result<std::int64_t> highest_id(Connection& db);
// Appends a message as enqueue_at does (the `.has-messages` marker in `perch_dir` included)
// and returns its id. With `answers_token`, the row is linked to it in the `answers` table in
// the same transaction: it is the answer to the request that token names.
Result<std::int64_t> append_message(Connection& db, const std::filesystem::path& perch_dir,
                                    std::string_view from_id, std::string_view body,
                                    std::optional<std::string_view> answers_token = std::nullopt);

// A message as a sender hands it to a spool, with the key it got when it was first sent.
// A spool stores each key once (the `message_keys` table beside `messages`, written in the
// same transaction as the row): storing a message whose key is already there stores nothing,
// so a sender may always retry. An empty key is no key (a message from a tool that sends
// none); such a message is stored every time. A message for another machine travels as one
// JSON object of every field here (common/outbox.h's serialize_outgoing and parse_outgoing,
// which a new field joins).
//
// What else travels with it (MessageLinks) is kept beside the row in the `message_links`
// table, with the key, in the same transaction; its ttl goes into the row's own
// `ttl_seconds`. Tools that know nothing of the table read the row as they always have.
struct OutgoingMessage {
  std::string_view from;
  std::string_view body;
  std::string_view key = {};
  std::optional<std::string_view> answers_token = std::nullopt;  // as for append_message
  MessageLinks links = {};
};
// What storing an OutgoingMessage did: the row's id, and whether the row was there already
// (stored earlier under the same key, by whoever stored it first).
struct StoredMessage {
  std::int64_t id = 0;
  bool already_stored = false;
};
// How long a spool remembers a key after its message has left the spool for the history:
// a retry within that time still stores nothing.
inline constexpr std::int64_t KEY_MEMORY_SECS = 7 * 24 * 60 * 60;

// append_message for a message with its key, on a connection from open_spool.
Result<StoredMessage> store_message(Connection& db, const std::filesystem::path& perch_dir,
                                    const OutgoingMessage& message);
// store_message for each of `messages`, all in one transaction, so that they share one sync:
// each within a savepoint of its own, so that one that fails leaves nothing of itself and the
// others are stored. What store_message returns for each, in order; a commit that fails
// stores none of them, and each then carries its error.
std::vector<Result<StoredMessage>> store_messages(Connection& db,
                                                  const std::filesystem::path& perch_dir,
                                                  std::span<const OutgoingMessage> messages);
// store_message on a connection of its own, as enqueue_at appends.
Result<StoredMessage> store_message_at(const std::filesystem::path& perch_dir,
                                       const OutgoingMessage& message);
// Adds the tables that sit beside `messages` (keys, answers, links) to a spool made before
// they existed; nothing for one that has them. For a connection not opened by open_spool.
Result<void> add_link_tables(Connection& db);
// Forgets the keys of messages that left the spool more than KEY_MEMORY_SECS before `now`.
// The history's move calls it, on its connection with the spool attached as `spool`.
Result<void> forget_old_keys(Connection& db, std::int64_t now);

// The name of the request that is message `message_id` in the spool of perch `perch_id`, as
// an answer to it is linked to it.
std::string answer_token(std::string_view perch_id, std::int64_t message_id);

// The message `id` of the spool, pending or delivered, expired or not, with its key and
// links; nothing when the spool has no such row. For a sender that answers it.
Result<std::optional<Message>> find_message(Connection& db, std::int64_t id);
// Whether the spool holds a row stored under `key`, and whether it was delivered; nothing
// when it holds none. Read-only: for a sender that looks at what became of its message.
struct KeyedState {
  bool delivered = false;
  bool expired = false;  // still pending, but past its ttl
};
Result<std::optional<KeyedState>> state_of_key(Connection& db, std::string_view key,
                                               std::int64_t now);
// Whether the spool holds a message that answers the message of key `key`.
Result<bool> holds_reply_to(Connection& db, std::string_view key);

// ---- Closing a spool, for removing its perch ----
//
// Every append runs in a transaction that takes the spool's write lock (BEGIN IMMEDIATE),
// looks at the closed mark (`PRAGMA user_version`, 1 once closed) and inserts; an append to a
// closed spool stores nothing and fails with ErrorCode::Closed. A removal holds the
// write lock while it counts the pending messages and marks the spool closed, so a sender
// either got its message in first (and the removal sees it pending) or finds the spool
// closed.

// A spool under its write lock, its pending messages counted; senders wait meanwhile.
// Destroying it without close() lets go and changes nothing. Move-only.
class SpoolHold {
 public:
  // Opens (creating it when missing) and locks the spool of `perch_dir`.
  static Result<SpoolHold> take(const std::filesystem::path& perch_dir);
  SpoolHold(SpoolHold&& other) noexcept
      : db_(std::exchange(other.db_, std::nullopt)), pending_(other.pending_) {}
  SpoolHold& operator=(SpoolHold&&) = delete;
  ~SpoolHold();

  std::int64_t pending() const { return pending_; }
  // Marks the spool closed and lets go of the lock: later appends fail.
  Result<void> close();

 private:
  explicit SpoolHold(Connection db) : db_(std::move(db)) {}
  std::optional<Connection> db_;
  std::int64_t pending_ = 0;
};

// Takes the closed mark off the spool of `perch_dir` again, for a removal that did not
// happen after all; nothing when it has no spool.
Result<void> reopen_spool(const std::filesystem::path& perch_dir);

// Deletes message `id` if it is still pending: a listener takes back a message whose sender
// gave up waiting for the acknowledgement and spools its own copy. True when it was deleted,
// false when someone had taken it already (it may then be shown twice, never lost).
Result<bool> retract_message(Connection& db, std::int64_t id);

}  // namespace vyn
