#include "vyn/send.h"

#include <optional>

#include "common/id_case.h"
#include "common/message.h"
#include "common/path_probe.h"
#include "common/perch_path.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/peer.h"
#include "platform/socket.h"
#include "vyn/agent_id.h"
#include "vyn/display.h"
#include "vyn/errors.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

// The target's perch, resolved once per operation; a valid one ensures the home and the
// mailbox root, as its spool and the registry live there.
std::optional<Perch> resolve_target(const Home& home, std::string_view id) {
  auto perch = resolve_perch(home, id);
  if (perch) ensure_vynery(home);
  return perch;
}

// How a message reached the target.
enum class Route {
  Acknowledged,  // vyn's listener stored it (it said so, or its copy was found by its key)
  Taken,         // an agent-side listener took the frame
  Spooled,       // appended to the target's spool
};

// Whether the perch's record says vyn's own listener (`vyn listen`, a host's `vyn mcp`, or
// ring, waiting on its spool) wrote it: such a target acknowledges what it stores, and
// nothing short of that counts.
bool expects_acknowledgement(const std::optional<Perch>& perch) {
  if (!perch) return false;
  auto record = load_info_json(perch->dir);
  return record &&
         (record->mode == LISTEN_MODE || record->mode == MCP_MODE || record->mode == RING_MODE);
}

// One message on its way: who sends what, under which key.
struct Parcel {
  std::string_view from;
  std::string_view body;
  std::string key;
};

// Tries the listener recorded for `target`; the route when it took the whole frame.
std::optional<Route> deliver_directly(std::string_view target, const Parcel& parcel,
                                      const fs::path& vynery, bool acknowledged) {
  const auto& [from, body, key] = parcel;
  auto recorded = lookup_listener(target, vynery);
  if (!recorded) return std::nullopt;
  // An address that does not parse says nothing about the listener, so its row stays. Nor
  // does one off this machine, which no agent here listens on: the body must not leave it.
  auto address = platform::parse_socket_address(recorded->address);
  if (!address || !address->is_loopback()) return std::nullopt;
  const auto& pid = recorded->pid;
  auto stream = platform::TcpStream::connect(*address, SEND_CONNECT_LIMIT);
  if (!stream) {
    // Only a listener known to be dead loses its row; one that is merely slow keeps it.
    // A row that cannot be removed costs a later send one more failed connect; this one spools.
    if (pid && !pid_alive(*pid)) (void)remove_agent(target, vynery);
    return std::nullopt;
  }
  // The port may have passed to another process since the row was written: the body goes
  // only to a socket of this user, and for vyn's listener only to the row's own process.
  if (!platform::may_write_to_listener(*address, acknowledged ? pid : std::nullopt)) {
    stream->reset();
    return std::nullopt;
  }
  if (acknowledged) {
    if (!hand_over_acknowledged(*stream, key, from, body, SEND_CONNECT_LIMIT)) {
      return std::nullopt;
    }
    return Route::Acknowledged;
  }
  auto taken = hand_over_message(*stream, from, body, SEND_CONNECT_LIMIT);
  stream->close();
  if (!taken) return std::nullopt;
  return Route::Taken;
}

// A target id that names no perch has no spool to fall back on.
Error no_spool_for(std::string_view target) {
  return Error::invalid_id(invalid_agent_id_message(target));
}

// A listener that did not acknowledge may still have stored the message: spooled under its
// key, it is then stored nothing more, and what the listener did counts.
Result<Route> deliver_to(const fs::path& vynery, std::string_view target,
                         const std::optional<Perch>& perch, bool acknowledged,
                         const Parcel& parcel) {
  if (auto route = deliver_directly(target, parcel, vynery, acknowledged)) return *route;
  if (!perch) return std::unexpected(no_spool_for(target));
  auto stored = store_message_at(perch->dir, {parcel.from, parcel.body, parcel.key});
  if (!stored) return std::unexpected(stored.error());
  return stored->already_stored ? Route::Acknowledged : Route::Spooled;
}

// Whether the perch's agent is ringing `from` now: its ring's lock is held and names `from`.
bool ring_waits_for(const fs::path& perch_dir, std::string_view from) {
  if (from.empty()) return false;
  const fs::path lock = ring_lock_path(perch_dir);
  if (!platform::FileLock::is_held(lock)) return false;
  auto text = platform::read_regular_file(lock, 1024);
  return text && trim_unicode(*text) == from;
}

Error body_too_long(std::size_t bytes) {
  return Error::usage("the message is too long: " + std::to_string(bytes) +
                      " bytes (the limit is 1 MiB, 1048576 bytes)");
}

// send_refusal, for a perch already resolved and judged.
std::optional<SendOutcome> refusal(const Home& home, std::string_view target,
                                   const std::optional<Perch>& perch, bool live,
                                   std::string_view body) {
  std::string name(target);
  if (auto twin = case_twin_shadowing(home, target)) {
    return SendOutcome{name, SendStatus::NoPerch, false, std::move(twin)};
  }
  if (!live && (!perch || !path_exists(perch->dir))) {
    // Where file names tell case apart, a perch that differs only in case is a likely typo.
    return SendOutcome{name, SendStatus::NoPerch, false, case_twin(home, target)};
  }
  if (trim_unicode(body).empty()) return SendOutcome{name, SendStatus::EmptyMessage, false};
  return std::nullopt;
}

}  // namespace

Result<void> check_body_length(std::string_view body) {
  const std::size_t bytes = trim_unicode(body).size();
  if (bytes > MAX_BODY_BYTES) return std::unexpected(body_too_long(bytes));
  return {};
}

bool target_is_live(const Home& home, std::string_view id) {
  auto perch = resolve_target(home, id);
  return perch && accepts_messages(perch->dir);
}

std::optional<SendOutcome> send_refusal(const Home& home, std::string_view target,
                                        std::string_view body) {
  auto perch = resolve_target(home, target);
  return refusal(home, target, perch, perch && accepts_messages(perch->dir), body);
}

Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view from,
                                std::string_view body) {
  if (auto checked = check_sending(home, target, from); !checked) {
    return std::unexpected(checked.error());
  }
  auto perch = resolve_target(home, target);
  std::string name(target);
  const bool live = perch && accepts_messages(perch->dir);
  if (auto refused = refusal(home, target, perch, live, body)) return std::move(*refused);
  std::string_view trimmed = trim_unicode(body);
  if (auto fits = check_body_length(trimmed); !fits) return std::unexpected(fits.error());
  const bool acknowledged = expects_acknowledgement(perch);
  auto route =
      deliver_to(home.vynery, target, perch, acknowledged, {from, trimmed, new_message_key()});
  if (!route) {
    // The perch was removed while this message was on its way: nothing was stored.
    if (route.error().is(ErrorCode::Closed)) {
      return SendOutcome{name, SendStatus::NoPerch, false};
    }
    return std::unexpected(queue_failure(name, route.error()));
  }
  // "sent" for vyn's listener means it stored the message (it said so, or its copy was found
  // under the key); a message it did not store is in the spool, and says so. Other listeners are
  // judged by liveness alone.
  const bool sent = *route == Route::Acknowledged || (live && !acknowledged);
  if (sent) return SendOutcome{name, SendStatus::Sent, false};
  return SendOutcome{name, SendStatus::Queued, true, std::nullopt,
                     perch && ring_waits_for(perch->dir, from)};
}

Result<void> deliver(const Home& home, std::string_view target, std::string_view from,
                     std::string_view body) {
  if (auto checked = check_sending(home, target, from); !checked) return checked;
  const fs::path& vynery = ensure_vynery(home);
  auto perch = resolve_perch(home, target);
  auto route = deliver_to(vynery, target, perch, expects_acknowledgement(perch),
                          {from, body, new_message_key()});
  if (!route) return std::unexpected(route.error());
  return {};
}

}  // namespace vyn
