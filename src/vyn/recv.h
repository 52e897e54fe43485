// Recv: take the pending messages of an agent's spool without listening.
//
// Messages are taken oldest first under the perch's reader lock (reader_lock.h): each is
// handed to the caller to show and marked delivered only once the caller has shown it, so
// a recv killed at any moment loses nothing and two readers never both show one message.
// A recv waits up to READER_WAIT for another recv; beside a listener, which holds the lock
// for its whole life, it fails at once, and so it does beside an agent whose coding-agent host
// shows it its messages (its `vyn mcp`, or its session's hooks) unless forced. A peek hands
// them over and leaves them pending.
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

// Who takes the messages, as the perch's reader lock names it to other readers.
enum class RecvTaker {
  Person,  // `vyn recv`
  Mcp,     // the agent's MCP server, for its `receive`
  Hook,    // the agent's host, in a hook
};

struct RecvOptions {
  std::optional<std::int64_t> max;  // at most this many (all when nothing)
  bool peek = false;                // leave them pending
  RecvTaker taker = RecvTaker::Person;
  // recv_messages: take them even though the agent's host shows them to it (`--force`).
  bool force = false;
  // How long the perch's history keeps messages (nothing: the home's setting).
  std::optional<std::chrono::seconds> retention;
  // How long to wait behind another recv that is taking the messages (nothing: READER_WAIT),
  // for a caller that must answer sooner (a host's hook).
  std::optional<std::chrono::milliseconds> reader_wait;
  // recv_messages, taking: only the messages from this sender; the others stay pending, and `max`
  // counts only these.
  std::optional<std::string> from;
};

// Hands the pending messages of `id`'s spool to `show`, in order, and returns how many it
// showed. `show` returns false when it could not show the message: that message stays
// pending and recv stops there. Fails with InvalidId, NoPerch, Busy (another reader holds the
// perch's messages: "<id>'s messages are shown by its listener (pid N)", or another reader
// kept them too long; a person's recv that is not forced also when the agent's host shows it
// its messages: "<id>'s messages are shown to it by its vyn mcp (pid N)" or "... by its
// host's hooks (pid N)", each with how to look at them anyway), or the store's failure
// ("cannot read the spool of <id>: ...").
Result<std::size_t> recv_messages(const Home& home, std::string_view id, const RecvOptions& options,
                                  const std::function<bool(const Message&)>& show);

// recv for a caller that shows many messages in one piece (an MCP response, a hook's output):
// takes up to `options.max` pending messages under the reader lock and hands them to `show`
// together, oldest first. `show` returns how many of them, from the first, it has shown (and
// flushed); those are marked delivered, the rest stay pending. It is the agent's host reading
// for its agent, so it does not refuse beside the host as recv_messages does; the other
// errors are recv_messages'. `options.peek` and `options.force` are not looked at.
Result<std::size_t> recv_batch(const Home& home, std::string_view id, const RecvOptions& options,
                               const std::function<std::size_t(const std::vector<Message>&)>& show);

// A batch of pending messages, read in part, and how many messages were pending in all.
struct PendingParts {
  std::vector<MessagePart> messages;
  std::int64_t pending = 0;
};

// recv_batch for a caller that shows at most `characters` of each body: each body is read
// only that far (and marked cut when longer), so a huge one never enters memory whole.
Result<std::size_t> recv_batch_prefix(const Home& home, std::string_view id,
                                      const RecvOptions& options, std::size_t characters,
                                      const std::function<std::size_t(const PendingParts&)>& show);

}  // namespace vyn
