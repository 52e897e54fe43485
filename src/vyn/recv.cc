#include "vyn/recv.h"

#include <algorithm>
#include <system_error>

#include "common/history.h"
#include "common/liveness.h"
#include "common/mailbox_privacy.h"
#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/reader_lock.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vynery.h"
#include "vyn/agent_id.h"
#include "vyn/display.h"
#include "vyn/errors.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

Error store_error(std::string_view id, const Error& error) { return unreadable_spool(id, error); }

using Show = std::function<bool(const Message&)>;

// Loads the list first and then shows it, leaving each message pending, so a later read can return
// the same ones. The message at which `show` returns false is not counted.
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

// How to look at messages another reader shows, for a person's recv that was refused.
std::string peek_hint(std::string_view id, bool can_force) {
  std::string hint = ": `vyn recv " + std::string(id) + " --peek` shows them without taking them";
  if (can_force) hint += ", `--force` takes them from the agent";
  return hint;
}

Error busy_error(std::string_view id, const fs::path& dir,
                 const std::optional<ReaderHolder>& holder) {
  if (holder && !names_lock_writer(reader_lock_path(dir), holder->pid)) {
    return Error::busy(reader_lock_outlived(id, holder->pid));
  }
  std::string text = std::string(id) + "'s messages are ";
  if (holder && holder->role == ReaderRole::Listen) {
    text +=
        "shown by its listener (pid " + std::to_string(holder->pid) + ")" + peek_hint(id, false);
  } else {
    text += "being taken by another reader";
    if (holder) text += " (pid " + std::to_string(holder->pid) + ")";
  }
  return Error::busy(std::move(text));
}

// Who shows the agent its messages through its coding-agent host, when one does now.
struct HostReader {
  ReaderRole role;  // Mcp or Hook
  std::uint32_t pid;
};

Error shown_to_agent_error(std::string_view id, const HostReader& reader) {
  const std::string by = reader.role == ReaderRole::Mcp
                             ? "its vyn mcp (pid " + std::to_string(reader.pid) + ")"
                             : "its host's hooks (host pid " + std::to_string(reader.pid) + ")";
  return Error::busy(std::string(id) + "'s messages are shown to it by " + by +
                     peek_hint(id, true));
}

// The agent's host reader. `vyn listen` takes the reader lock as its run starts, so a
// listener that holds the perch but not the reader lock shows nothing itself: it is a
// `vyn mcp`, whose agent takes its messages. Without a listener, a record that the host's
// session-start hook wrote ("hook") names the host process while its session lasts.
std::optional<HostReader> host_reader(const fs::path& dir) {
  if (auto holder = reader_holder(dir)) {
    if (holder->role == ReaderRole::Mcp || holder->role == ReaderRole::Hook) {
      return HostReader{holder->role, holder->pid};
    }
    if (holder->role == ReaderRole::Listen) return std::nullopt;
  }
  if (auto listener = listener_lock_holder(dir)) return HostReader{ReaderRole::Mcp, *listener};
  auto record = load_info_json(dir);
  auto host = read_pid(dir);
  if (record && record->mode == "hook" && host && pid_alive(*host)) {
    return HostReader{ReaderRole::Hook, *host};
  }
  return std::nullopt;
}

ReaderRole role_of(RecvTaker taker) {
  switch (taker) {
    case RecvTaker::Mcp: return ReaderRole::Mcp;
    case RecvTaker::Hook: return ReaderRole::Hook;
    case RecvTaker::Person: break;
  }
  return ReaderRole::Recv;
}

// The reader lock for this recv: at once when free, after up to the reader wait behind
// another recv, never beside a listener (which keeps it).
Result<platform::FileLock> lock_for_reading(const fs::path& dir, std::string_view id,
                                            const RecvOptions& options) {
  using std::chrono::milliseconds;
  const ReaderRole role = role_of(options.taker);
  auto lock = take_reader_lock(dir, role, milliseconds::zero());
  if (lock && !*lock) {
    auto holder = reader_holder(dir);
    if (holder && holder->role == ReaderRole::Listen &&
        names_lock_writer(reader_lock_path(dir), holder->pid)) {
      return std::unexpected(busy_error(id, dir, holder));
    }
    lock = take_reader_lock(dir, role, options.reader_wait.value_or(READER_WAIT));
  }
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::unexpected(busy_error(id, dir, reader_holder(dir)));
  return std::move(**lock);
}

// Shows each message before it marks it: a message `show` could not show stays pending.
Result<std::size_t> take(Connection& db, std::string_view id, std::optional<std::int64_t> max,
                         const std::optional<std::string>& from, const Show& show) {
  auto reader = PendingReader::prepare(db);
  if (!reader) return std::unexpected(store_error(id, reader.error()));
  std::size_t shown = 0;
  std::int64_t last = 0;
  while (!max || static_cast<std::int64_t>(shown) < *max) {
    auto next = reader->next(last);
    if (!next) return std::unexpected(store_error(id, next.error()));
    if (!*next) break;
    if (from && (*next)->from != *from) {
      last = (*next)->id;  // another sender's: left pending for another reader
      continue;
    }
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
  // Without a current time the move is skipped. A retention in the options takes precedence over
  // the home's setting.
  if (auto now = now_secs()) {
    (void)archive_delivered(dir, *now, options.retention.value_or(retention_setting(home)),
                            MOVE_AT_LEAST);
  }
}

}  // namespace

Result<std::size_t> recv_messages(const Home& home, std::string_view id, const RecvOptions& options,
                                  const std::function<bool(const Message&)>& show) {
  auto perch = perch_to_read(home, id, options);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return 0;
  const fs::path& dir = (*perch)->dir;
  std::optional<platform::FileLock> lock;
  if (!options.peek && !options.force) {
    if (auto host = host_reader(dir)) return std::unexpected(shown_to_agent_error(id, *host));
  }
  if (!options.peek) {
    auto taken = lock_for_reading(dir, id, options);
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  auto db = open_spool_for_reader(dir);
  if (!db) return std::unexpected(store_error(id, db.error()));
  if (options.peek) return peek(*db, id, options.max, show);
  auto taken = take(*db, id, options.max, options.from, show);
  archive_after_reading(home, dir, options);
  return taken;
}

namespace {

// recv_batch and recv_batch_prefix: `read` gives the batch, `ids` the spool ids of its first n.
template <typename Batch, typename Read, typename Ids>
Result<std::size_t> take_batch(const Home& home, std::string_view id, const RecvOptions& options,
                               const Read& read, const Ids& ids,
                               const std::function<std::size_t(const Batch&)>& show) {
  auto perch = perch_to_read(home, id, options);
  if (!perch) return std::unexpected(perch.error());
  if (!*perch) return show({});
  const fs::path& dir = (*perch)->dir;
  auto lock = lock_for_reading(dir, id, options);
  if (!lock) return std::unexpected(lock.error());
  auto db = open_spool_for_reader(dir);
  if (!db) return std::unexpected(store_error(id, db.error()));
  Result<Batch> pending = read(*db);
  if (!pending) return std::unexpected(store_error(id, pending.error()));
  const std::vector<std::int64_t> shown = ids(*pending, show(*pending));
  if (shown.empty()) return 0;
  if (auto marked = mark_all_delivered(*db, shown); !marked) {
    return std::unexpected(store_error(id, marked.error()));
  }
  archive_after_reading(home, dir, options);
  return shown.size();
}

template <typename Item, typename IdOf>
std::vector<std::int64_t> first_ids(const std::vector<Item>& items, std::size_t count,
                                    const IdOf& id_of) {
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < std::min(count, items.size()); ++i) ids.push_back(id_of(items[i]));
  return ids;
}

}  // namespace

Result<std::size_t> recv_batch(
    const Home& home, std::string_view id, const RecvOptions& options,
    const std::function<std::size_t(const std::vector<Message>&)>& show) {
  using Batch = std::vector<Message>;
  return take_batch<Batch>(
      home, id, options, [&](Connection& db) { return peek_pending(db, options.max); },
      [](const Batch& batch, std::size_t count) {
        return first_ids(batch, count, [](const Message& message) { return message.id; });
      },
      show);
}

Result<std::size_t> recv_batch_prefix(const Home& home, std::string_view id,
                                      const RecvOptions& options, std::size_t characters,
                                      const std::function<std::size_t(const PendingParts&)>& show) {
  return take_batch<PendingParts>(
      home, id, options,
      [&](Connection& db) -> Result<PendingParts> {
        auto parts = peek_pending_prefix(db, options.max, characters);
        if (!parts) return std::unexpected(parts.error());
        auto pending = pending_count(db);
        if (!pending) return std::unexpected(pending.error());
        return PendingParts{std::move(*parts), *pending};
      },
      [](const PendingParts& batch, std::size_t count) {
        return first_ids(batch.messages, count,
                         [](const MessagePart& part) { return part.message.id; });
      },
      show);
}

}  // namespace vyn
