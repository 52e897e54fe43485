#include "vyn/recv.h"

#include <system_error>

#include "common/history.h"
#include "common/perch_path.h"
#include "common/spool.h"
#include "common/vynery.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

RecvError store_error(std::string_view id, const StoreError& error) {
  return {RecvError::Kind::Store,
          "cannot read the spool of " + std::string(id) + ": " + error.message};
}

bool has_spool(const fs::path& perch_dir) {
  std::error_code ec;
  return fs::exists(perch_dir / "spool.db", ec);
}

std::expected<std::size_t, RecvError> peek(Connection& db, std::string_view id,
                                           std::optional<std::int64_t> max,
                                           const std::function<void(const Message&)>& show) {
  auto pending = peek_pending(db, max);
  if (!pending) return std::unexpected(store_error(id, pending.error()));
  for (const auto& message : *pending) show(message);
  return pending->size();
}

std::expected<std::size_t, RecvError> take(Connection& db, std::string_view id,
                                           std::optional<std::int64_t> max,
                                           const std::function<void(const Message&)>& show) {
  std::size_t shown = 0;
  while (!max || static_cast<std::int64_t>(shown) < *max) {
    auto taken = claim_next(db);
    if (!taken) return std::unexpected(store_error(id, taken.error()));
    if (!*taken) break;
    show(**taken);
    ++shown;
  }
  return shown;
}

}  // namespace

std::expected<std::size_t, RecvError> recv_messages(
    const Home& home, std::string_view id, const RecvOptions& options,
    const std::function<void(const Message&)>& show) {
  auto perch = resolve_perch(home, id);
  if (!perch) {
    return std::unexpected(
        RecvError{RecvError::Kind::InvalidId, "not a valid agent id: \"" + std::string(id) + "\""});
  }
  if (!path_exists(perch->dir)) {
    return std::unexpected(RecvError{RecvError::Kind::NoPerch, "no perch for " + std::string(id)});
  }
  if (!has_spool(perch->dir) || (options.max && *options.max <= 0)) return 0;
  auto db = open_spool(perch->dir);
  if (!db) return std::unexpected(store_error(id, db.error()));
  if (options.peek) return peek(*db, id, options.max, show);
  auto taken = take(*db, id, options.max, show);
  // What was shown is delivered whether or not it moves now: a failed move is left to the next
  // reader, and the rows stay where they are.
  if (auto now = now_secs()) {
    (void)archive_delivered(perch->dir, *now, options.retention.value_or(retention_setting(home)));
  }
  return taken;
}

std::expected<std::size_t, RecvError> recv_messages(
    std::string_view id, const RecvOptions& options,
    const std::function<void(const Message&)>& show) {
  return recv_messages(Home::locate(), id, options, show);
}

}  // namespace vyn
