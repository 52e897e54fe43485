// Recv: take the pending messages of an agent's spool without listening.
//
// Messages are taken oldest first under the perch's reader lock (reader_lock.h): each is
// handed to the caller to show and marked delivered only once the caller has shown it, so
// a recv killed at any moment loses nothing and two readers never both show one message.
// A recv waits up to READER_WAIT for another recv; beside a listener, which holds the lock
// for its whole life, it fails at once. A peek hands them over and leaves them pending.
// Taking moves the spool's delivered rows into the perch's history (common/history.h).
// Creates nothing but the lock file: a perch without a spool has nothing pending. Caller's
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/home.h"
#include "common/layout_error.h"
#include "common/message.h"

namespace vyn {

struct RecvOptions {
  std::optional<std::int64_t> max;  // at most this many (all when nothing)
  bool peek = false;                // leave them pending
  // How long the perch's history keeps messages (nothing: the home's setting).
  std::optional<std::chrono::seconds> retention;
  // How long to wait behind another recv that is taking the messages (nothing: READER_WAIT),
  // for a caller that must answer sooner (a host's hook).
  std::optional<std::chrono::milliseconds> reader_wait;
};

// Hands the pending messages of `id`'s spool to `show`, in order, and returns how many it
// showed. `show` returns false when it could not show the message: that message stays
// pending and recv stops there. Fails with InvalidId, NoPerch, Busy (another reader holds the
// perch's messages: "<id>'s messages are shown by its listener (pid N)", or another reader
// kept them too long), or the store's failure ("cannot read the spool of <id>: ...").
Result<std::size_t> recv_messages(const Home& home, std::string_view id,
                                  const RecvOptions& options,
                                  const std::function<bool(const Message&)>& show);

// recv for a caller that shows many messages in one piece (an MCP response, a hook's output):
// takes up to `options.max` pending messages under the reader lock and hands them to `show`
// together, oldest first. `show` returns how many of them, from the first, it has shown (and
// flushed); those are marked delivered, the rest stay pending. The errors are recv_messages'.
// `options.peek` is not looked at.
Result<std::size_t> recv_batch(const Home& home, std::string_view id, const RecvOptions& options,
                               const std::function<std::size_t(const std::vector<Message>&)>& show);

// recv_batch for a caller that shows at most `prefix_bytes` of any body (a hook, whose whole
// output has a limit): the bodies are read from the spool only that far, never whole. A
// message whose body is longer comes cut (MessagePrefix::whole() false): the caller cannot
// have shown it, so it counts as shown only the messages before it.
Result<std::size_t> recv_batch_prefix(
    const Home& home, std::string_view id, const RecvOptions& options, std::size_t prefix_bytes,
    const std::function<std::size_t(const std::vector<MessagePrefix>&)>& show);

}  // namespace vyn
