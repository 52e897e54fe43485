#include "vyn/delivery.h"

#include <optional>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/peer.h"
#include "platform/socket.h"
#include "vyn/agent_id.h"
#include "vyn/send.h"

namespace vyn {
namespace {

// What a direct delivery says when the listener did not take the message; the walk goes on.
Error not_taken(const Target& target) {
  return Error::failed("no listener of " + target.id() + " took the message");
}

// The listener recorded for the target, when it takes the whole frame. The row says where it
// listens; the target's record says whether it acknowledges what it stores.
class DirectDelivery final : public Delivery {
 public:
  Result<Stored> deliver(const Target& target, const OutgoingMessage& message) const override {
    const auto& recorded = target.listener();
    if (!recorded) return std::unexpected(not_taken(target));
    // An address that does not parse says nothing about the listener, so its row stays. Nor
    // does one off this machine, which no agent here listens on: the body must not leave it.
    auto address = platform::parse_socket_address(recorded->address);
    if (!address || !address->is_loopback()) return std::unexpected(not_taken(target));
    const auto& pid = recorded->pid;
    auto stream = platform::TcpStream::connect(*address, SEND_CONNECT_LIMIT);
    if (!stream) {
      // Only a listener known to be dead loses its row; one that is merely slow keeps it. A
      // row that cannot be removed costs a later send one more failed connect; this one goes on.
      if (pid && !pid_alive(*pid)) (void)remove_agent(target.id(), target.vynery());
      return std::unexpected(not_taken(target));
    }
    // The port may have passed to another process since the row was written: the body goes
    // only to a socket of this user, and for vyn's listener only to the row's own process.
    const bool acknowledged = target.acknowledges();
    if (!platform::may_write_to_listener(*address, acknowledged ? pid : std::nullopt)) {
      stream->reset();
      return std::unexpected(not_taken(target));
    }
    const auto& from = message.from;
    const auto& body = message.body;
    if (acknowledged) {
      if (!hand_over_acknowledged(*stream, message.key, from, body, SEND_CONNECT_LIMIT,
                                  message.links)) {
        return std::unexpected(not_taken(target));
      }
      return Stored::Acknowledged;
    }
    auto taken = hand_over_message(*stream, from, body, SEND_CONNECT_LIMIT);
    stream->close();
    if (!taken) return std::unexpected(not_taken(target));
    return Stored::Taken;
  }
};

// The target's spool. A listener that did not acknowledge may still have stored the message:
// spooled under its key, it is then stored nothing more, and what the listener did counts.
class SpoolDelivery final : public Delivery {
 public:
  Result<Stored> deliver(const Target& target, const OutgoingMessage& message) const override {
    // A target id that names no perch has no spool to fall back on.
    if (!target.perch()) return std::unexpected(invalid_agent_id(target.id()));
    auto stored = store_message_at(target.perch()->dir, message);
    if (!stored) return std::unexpected(stored.error());
    return stored->already_stored ? Stored::Acknowledged : Stored::Spooled;
  }
};

}  // namespace

Deliveries standard_deliveries() {
  static const DirectDelivery direct;
  static const SpoolDelivery spool;
  static const Delivery* const deliveries[] = {&direct, &spool};
  return deliveries;
}

Result<Stored> deliver_through(Deliveries deliveries, const Target& target,
                               const OutgoingMessage& message) {
  Result<Stored> stored = std::unexpected(not_taken(target));
  for (const Delivery* delivery : deliveries) {
    stored = delivery->deliver(target, message);
    if (stored) return stored;
  }
  return stored;
}

}  // namespace vyn
