#include "vyn/send.h"

#include <optional>

#include "common/id_case.h"
#include "common/perch_path.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/socket.h"

namespace vyn {
namespace {

// The target's perch, resolved once per operation; a valid one ensures the home and the
// mailbox root, as its spool and the registry live there.
std::optional<Perch> resolve_target(const Home& home, std::string_view id) {
  auto perch = resolve_perch(home, id);
  if (perch) ensure_vynery(home);
  return perch;
}

// Tries the listener recorded for `target`; true when it took the whole frame.
bool deliver_directly(std::string_view target, std::string_view from, std::string_view body,
                      const fs::path& vynery) {
  auto recorded = lookup_address(target, vynery);
  if (!recorded) return false;
  // An address that does not parse says nothing about the listener, so its row stays. Nor
  // does one off this machine, which no agent here listens on: the body must not leave it.
  auto address = platform::parse_socket_address(*recorded);
  if (!address || !address->is_loopback()) return false;
  auto stream = platform::TcpStream::connect(*address, SEND_CONNECT_LIMIT);
  if (!stream) {
    // Only a listener known to be dead loses its row; one that is merely slow keeps it.
    // A removal that fails only leaves the row for the next send to try again.
    auto pid = lookup_pid(target, vynery);
    // A row that cannot be removed costs a later send one more failed connect; this one spools.
    if (pid && !pid_alive(*pid)) (void)remove_agent(target, vynery);
    return false;
  }
  auto taken = hand_over_message(*stream, from, body, SEND_CONNECT_LIMIT);
  stream->close();
  return taken.has_value();
}

// A target id that names no perch has no spool to fall back on.
StoreError no_spool_for(std::string_view target) {
  return {StoreError::Kind::Io, 0, "not a valid perch id: \"" + std::string(target) + "\""};
}

StoreResult<void> deliver_to(const fs::path& vynery, std::string_view target,
                             const std::optional<Perch>& perch, std::string_view from,
                             std::string_view body) {
  if (deliver_directly(target, from, body, vynery)) return {};
  if (!perch) return std::unexpected(no_spool_for(target));
  return enqueue_at(perch->dir, from, body);
}

}  // namespace

bool target_is_live(const Home& home, std::string_view id) {
  auto perch = resolve_target(home, id);
  return perch && accepts_messages(perch->dir);
}

bool target_is_live(std::string_view id) { return target_is_live(Home::locate(), id); }

std::expected<SendOutcome, std::string> send_result(const Home& home, std::string_view target,
                                                    std::string_view from,
                                                    std::string_view body) {
  auto perch = resolve_target(home, target);
  std::string name(target);
  if (auto twin = case_twin_shadowing(home, target)) {
    return SendOutcome{name, SendStatus::NoPerch, false, std::move(twin)};
  }
  const bool live = perch && accepts_messages(perch->dir);
  if (!live && (!perch || !path_exists(perch->dir))) {
    return SendOutcome{name, SendStatus::NoPerch, false};
  }
  std::string_view trimmed = trim_unicode(body);
  if (trimmed.empty()) return SendOutcome{name, SendStatus::EmptyMessage, false};
  if (auto delivered = deliver_to(home.vynery, target, perch, from, trimmed); !delivered) {
    return std::unexpected("could not queue the message for " + name + ": " +
                           delivered.error().message);
  }
  if (live) return SendOutcome{name, SendStatus::Sent, false};
  return SendOutcome{name, SendStatus::Queued, true};
}

std::expected<SendOutcome, std::string> send_result(std::string_view target,
                                                    std::string_view from,
                                                    std::string_view body) {
  return send_result(Home::locate(), target, from, body);
}

StoreResult<void> deliver(const Home& home, std::string_view target, std::string_view from,
                          std::string_view body) {
  const fs::path& vynery = ensure_vynery(home);
  return deliver_to(vynery, target, resolve_perch(home, target), from, body);
}

StoreResult<void> deliver(std::string_view target, std::string_view from,
                          std::string_view body) {
  return deliver(Home::locate(), target, from, body);
}

}  // namespace vyn
