#include "vyn/recv.h"
#include "common/perch_store.h"

#include <algorithm>
#include <system_error>

#include "common/history.h"
#include "common/liveness.h"
#include "common/perch_path.h"
#include "common/reader_lock.h"
#include "common/spool.h"
#include "common/vynery.h"
#include "vyn/agent_id.h"
#include "vyn/display.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

Error store_error(std::string_view id, const Error& error) { return unreadable_spool(id, error); }

using Show = std::function<bool(const Message&)>;

Result<std::size_t> peek(Connection& db, std::string_view id, std::optional<std::int64_t> max,
                         const Show& show) {
  auto pending = peek_pending(db, max);
  if (!pending) return std::unexpected(store_error(id, pending.error()));
  std::size_t shown = 0;
  for (const auto& message : *pending) {
    if (!show(message)) break;
    ++shown;
  }
  return shown;
}

Error busy_error(std::string_view id, const fs::path& dir,
                 const std::optional<ReaderHolder>& holder) {
  if (holder && !names_lock_writer(reader_lock_path(dir), holder->pid)) {
    return Error::busy(reader_lock_outlived(id, holder->pid));
  }
  std::string text = std::string(id) + "'s messages are ";
  if (holder && holder->role == ReaderRole::Listen) {
    text += "shown by its listener (pid " + std::to_string(holder->pid) + ")";
  } else {
    text += "being taken by another reader";
    if (holder) text += " (pid " + std::to_string(holder->pid) + ")";
  }
  return Error::busy(std::move(text));
}

// The reader lock for this recv: at once when free, after up to `wait` behind another recv,
// never beside a listener (which keeps it).
Result<platform::FileLock> lock_for_reading(const fs::path& dir, std::string_view id,
                                            std::chrono::milliseconds wait) {
  using std::chrono::milliseconds;
  auto lock = take_reader_lock(dir, ReaderRole::Recv, milliseconds::zero());
  if (lock && !*lock) {
    auto holder = reader_holder(dir);
    if (holder && holder->role == ReaderRole::Listen &&
        names_lock_writer(reader_lock_path(dir), holder->pid)) {
      return std::unexpected(busy_error(id, dir, holder));
    }
    lock = take_reader_lock(dir, ReaderRole::Recv, wait);
  }
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::unexpected(busy_error(id, dir, reader_holder(dir)));
  return std::move(**lock);
}

// Shows each message before it marks it: a message `show` could not show stays pending.
Result<std::size_t> take(Connection& db, std::string_view id, std::optional<std::int64_t> max,
                         const Show& show) {
  auto reader = PendingReader::prepare(db);
  if (!reader) return std::unexpected(store_error(id, reader.error()));
  std::size_t shown = 0;
  std::int64_t last = 0;
  while (!max || static_cast<std::int64_t>(shown) < *max) {
    auto next = reader->next(last);
    if (!next) return std::unexpected(store_error(id, next.error()));
    if (!*next) break;
    if (!show(**next)) break;
    if (auto marked = reader->mark_delivered((*next)->id); !marked) {
      return std::unexpected(store_error(id, marked.error()));
    }
    last = (*next)->id;
    ++shown;
  }
  return shown;
}

}  // namespace

namespace {

// Where a reader finds an agent's messages: its perch, when it has a spool; nothing when
// there is nothing to take.
Result<std::optional<Perch>> perch_to_read(const Home& home, std::string_view id,
                                           const RecvOptions& options) {
  auto perch = perch_for_stores(home, id);
  if (!perch) return std::unexpected(perch.error());
  if (!path_exists(perch->dir)) return std::unexpected(Error::no_perch(id));
  keep_mailbox_private(home);
  if (spool_is_absent(perch->dir) || (options.max && *options.max <= 0)) {
    return std::optional<Perch>{};
  }
  return perch;
}

// What was shown is delivered whether or not it moves now: a failed move is left to the next
// reader, and the rows stay where they are.
void archive_after_reading(const Home& home, const fs::path& dir, const RecvOptions& options) {
  if (auto now = now_secs()) {
    (void)archive_delivered(dir, *now, options.retention.value_or(retention_setting(home)),
                            MOVE_AT_LEAST);
  }
}

// Marks the first `count` of `messages` delivered in one transaction: one commit for a batch
// that was shown in one piece.
template <typename Item, typename IdOf>
Result<void> mark_all_delivered(Connection& db, const std::vector<Item>& messages,
                                std::size_t count, IdOf id_of) {
  auto reader = PendingReader::prepare(db);
  if (!reader) return std::unexpected(reader.error());
  if (auto began = db.execute("BEGIN IMMEDIATE"); !began) return began;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto marked = reader->mark_delivered(id_of(messages[i])); !marked) {
      (void)db.execute("ROLLBACK");
      return std::unexpected(marked.error());
    }
  }
  return db.execute("COMMIT");
}

// A batch read by `peek` from the spool under the reader lock, handed to `show`; the first
// ones it showed are marked delivered.
template <typename Item, typename Peek, typename IdOf>
Result<std::size_t> take_batch(const Home& home, std::string_view id, const RecvOptions& options,
                               Peek peek, IdOf id_of,
                               const std::function<std::size_t(const std::vector<Item>&)>& show) {
  auto perch = perch_to_read(home, id, options);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return show({});
  const fs::path& dir = (*perch)->dir;
  auto lock = lock_for_reading(dir, id, options.reader_wait.value_or(READER_WAIT));
  if (!lock) return std::unexpected(lock.error());
  auto db = open_spool_for_reader(dir);
  if (!db) return std::unexpected(store_error(id, db.error()));
  Result<std::vector<Item>> pending = peek(*db);
  if (!pending) return std::unexpected(store_error(id, pending.error()));
  const std::size_t shown = std::min(show(*pending), pending->size());
  if (shown == 0) return 0;
  if (auto marked = mark_all_delivered(*db, *pending, shown, id_of); !marked) {
    return std::unexpected(store_error(id, marked.error()));
  }
  archive_after_reading(home, dir, options);
  return shown;
}

}  // namespace

Result<std::size_t> recv_messages(const Home& home, std::string_view id, const RecvOptions& options,
                                  const std::function<bool(const Message&)>& show) {
  auto perch = perch_to_read(home, id, options);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return 0;
  const fs::path& dir = (*perch)->dir;
  std::optional<platform::FileLock> lock;
  if (!options.peek) {
    auto taken = lock_for_reading(dir, id, options.reader_wait.value_or(READER_WAIT));
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  auto db = open_spool_for_reader(dir);
  if (!db) return std::unexpected(store_error(id, db.error()));
  if (options.peek) return peek(*db, id, options.max, show);
  auto taken = take(*db, id, options.max, show);
  archive_after_reading(home, dir, options);
  return taken;
}

Result<std::size_t> recv_batch(const Home& home, std::string_view id, const RecvOptions& options,
                               const std::function<std::size_t(const std::vector<Message>&)>& show) {
  return take_batch<Message>(
      home, id, options, [&](Connection& db) { return peek_pending(db, options.max); },
      [](const Message& message) { return message.id; }, show);
}

Result<std::size_t> recv_batch_prefix(
    const Home& home, std::string_view id, const RecvOptions& options, std::size_t prefix_bytes,
    const std::function<std::size_t(const std::vector<MessagePrefix>&)>& show) {
  return take_batch<MessagePrefix>(
      home, id, options,
      [&](Connection& db) {
        return peek_pending_prefix(db, options.max.value_or(std::int64_t{-1}), prefix_bytes);
      },
      [](const MessagePrefix& prefix) { return prefix.message.id; }, show);
}

}  // namespace vyn
