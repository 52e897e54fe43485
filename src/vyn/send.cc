#include "vyn/send.h"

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
    auto pid = lookup_pid(target, vynery);
    // A row that cannot be removed costs a later send one more failed connect; this one spools.
    if (pid && !pid_alive(*pid)) (void)remove_agent(target, vynery);
    return false;
  }
  auto taken = hand_over_message(*stream, from, body, SEND_CONNECT_LIMIT);
  stream->close();
  return taken.has_value();
}

}  // namespace

bool target_is_live(std::string_view id) {
  auto dir = perch_dir(id);
  return dir && accepts_messages(*dir);
}

std::expected<SendOutcome, std::string> send_result(std::string_view target,
                                                    std::string_view from,
                                                    std::string_view body) {
  bool live = target_is_live(target);
  std::string name(target);
  if (!live) {
    auto dir = perch_dir(target);
    if (!dir || !path_exists(*dir)) return SendOutcome{name, SendStatus::NoPerch, false};
  }
  std::string_view trimmed = trim_unicode(body);
  if (trimmed.empty()) return SendOutcome{name, SendStatus::EmptyMessage, false};
  if (auto delivered = deliver(target, from, trimmed); !delivered) {
    return std::unexpected("could not queue the message for " + name + ": " +
                           delivered.error().message);
  }
  if (live) return SendOutcome{name, SendStatus::Sent, false};
  return SendOutcome{name, SendStatus::Queued, true};
}

StoreResult<void> deliver(std::string_view target, std::string_view from,
                          std::string_view body) {
  fs::path vynery = vynery_dir();
  if (deliver_directly(target, from, body, vynery)) return {};
  return enqueue(target, from, body);
}

}  // namespace vyn
