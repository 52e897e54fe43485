// The history: delivered messages kept apart from the spool, in `history.db` in the same perch.
//
// A spool only grows: a receiver marks a row delivered and leaves it. The readers (the
// listener, recv) call archive_delivered() after they take messages, which moves delivered
// rows into the perch's archive, a table of the same messages with a full-text index over
// their bodies, and drops archived rows older than the retention. A spool then holds what is
// pending plus a few recently delivered rows (at most RECENT_KEPT, none older than
// RECENT_WINDOW), which tools that read spools still find there.
//
// The move is one transaction on a connection whose main database is the archive and which
// has the spool attached. SQLite commits the main database first, so a process killed between
// the two files' commits leaves a row in both, never in neither; the archive keeps one row per
// spool row (its id and time), and the next move takes only the spool's copy away. A pending
// row is never read or changed. Every call opens its own connections and closes them before
// returning; none throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/home.h"
#include "common/message.h"

namespace vyn {

// Delivered rows younger than this stay in the spool...
inline constexpr std::chrono::seconds RECENT_WINDOW{5 * 60};
// ...but never more of them than this, well below what the doctor takes for a full spool.
inline constexpr std::int64_t RECENT_KEPT = 20;
// How long the archive keeps a message when nothing else is set.
inline constexpr std::chrono::days DEFAULT_RETENTION{30};
// The longest retention that can be set, in days: beyond it the time of the cut would not fit.
inline constexpr std::int64_t MAX_RETENTION_DAYS = 366'000;

// The retention the home's settings.json sets (`"history": {"retention_days": N}`, a whole
// number of days from 1), else DEFAULT_RETENTION.
std::chrono::seconds retention_setting(const Home& home);

// How many rows a reader lets become movable before it moves them (unless one has passed
// RECENT_WINDOW): a move is a transaction on two files, several syncs, which a `recv --max 1`
// should not pay every time. The spool then holds at most RECENT_KEPT + MOVE_AT_LEAST - 1
// delivered rows, still well below what the doctor takes for a full spool.
inline constexpr std::int64_t MOVE_AT_LEAST = 25;

// The perch's `history.db`, made when missing: the archive and the perch's record of what it
// sent (sent_record.h).
Result<Connection> open_history(const std::filesystem::path& perch_dir);

// Moves the delivered rows of the perch's spool, except the recent ones, into its archive and
// with the pending ones past their ttl (marked expired there, and never shown), and
// drops archived messages stored before `now - retention` (`now` in seconds since the Unix
// epoch); returns how many rows left the spool. Moves nothing while fewer than `at_least`
// rows could move and none is older than RECENT_WINDOW. A perch without a spool has nothing
// to move and gets no archive.
Result<std::int64_t> archive_delivered(const std::filesystem::path& perch_dir, std::int64_t now,
                                       std::chrono::seconds retention, std::int64_t at_least = 1);

struct HistoryQuery {
  std::optional<std::string> from = {};    // only from this sender
  std::optional<std::string> grep = {};    // only bodies containing this text, ignoring case
  std::optional<std::int64_t> since = {};  // only stored at or after this time
  std::optional<std::int64_t> limit = {};  // only the newest this many
  std::optional<std::string> thread = {};  // only of this thread (message.h's thread_of)
};

// The delivered messages of the perch, archived or still in the spool, oldest first, each
// with its key and links; those that expired unread are left out. A perch with neither file
// has none; neither file is created.
Result<std::vector<Message>> read_history(const std::filesystem::path& perch_dir,
                                          const HistoryQuery& query);

// The message of id `id` the perch received (the spool's id, which the archive keeps), from
// its spool or its archive, with its key and links; nothing when neither holds it.
// Nothing is created.
Result<std::optional<Message>> find_received(const std::filesystem::path& perch_dir,
                                             std::int64_t id);

// What a sender on this machine reads of the messages it sent to one perch, by key: whether
// the perch holds each and whether it was shown, and whether the perch received a reply to
// it. Its spool and archive are opened read-only once, at the first question, and kept open
// for the next; a store that cannot be read answers nothing. Not shared between threads.
enum class ReceivedState { Pending, Shown, Expired };
class ReceivedMessages {
 public:
  explicit ReceivedMessages(std::filesystem::path perch_dir) : dir_(std::move(perch_dir)) {}
  // Nothing when neither the spool nor the archive holds a message of key `key`.
  std::optional<ReceivedState> state_of(std::string_view key);
  // Whether a message that answers the message of key `key` arrived.
  bool holds_reply_to(std::string_view key);

 private:
  void open();
  std::filesystem::path dir_;
  bool opened_ = false;
  std::optional<Connection> spool_;
  std::optional<Connection> archive_;
};

}  // namespace vyn

namespace vyn {

// Copies every message still pending in the perch's spool into its archive, where the table
// `undelivered (message_id INTEGER PRIMARY KEY)` names each such archive row as never shown,
// in one transaction; the spool keeps them. Returns how many the archive holds as undelivered.
// For a perch that is being forgotten, whose spool is closed and then removed with it: its
// messages stay readable in its archive. A perch without a spool copies nothing.
Result<std::int64_t> archive_undelivered(const std::filesystem::path& perch_dir);
// Takes archive_undelivered back: the archive's undelivered rows go, for a perch that stays
// after all (its spool still holds them).
Result<void> drop_undelivered(const std::filesystem::path& perch_dir);

// Writes a copy of the perch's archive, whole and on its own (no WAL beside it), to the new
// file `to` (made 0600), which must not exist yet or be empty. Io when the perch has no
// archive.
Result<void> copy_archive(const std::filesystem::path& perch_dir, const std::filesystem::path& to);

}  // namespace vyn
