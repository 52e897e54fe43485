// Broadcast: one message to every agent with a perch but the sender, each copy sent as send
// sends it (vyn/send.h: its checks, its deliveries, its outcome), under a key of its own. The
// copies' keys share their first THREAD_DIGITS digits (common/message.h), and each copy names
// that thread in its links, so the copies are one thread; each is recorded in the sender's
// outbox, and the sender gets its mailbox as send gives it one.
//
// The recipients are the perches the scan finds (common/perch_scan.h) that `vyn list` shows:
// flat and nested ones (an agent's workers too), the person's own mailbox, but no vethra
// perch of the agent side, nothing whose directory name is no agent id, and no perch whose id
// is the sender's but for letter case (on a file system that ignores case it is the sender's
// own perch). With `online_only`, only those send's liveness rule calls live. Caller's thread;
// the copies may go out on a few threads of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/home.h"
#include "common/layout_error.h"
#include "common/outcomes.h"

namespace vyn {

// How many copies go out at once by default.
inline constexpr std::size_t BROADCAST_THREADS = 4;

struct BroadcastOptions {
  bool online_only = false;
  std::int64_t ttl_seconds = 0;  // as send's: each copy expires unshown after this long; 0: never
  std::size_t threads = BROADCAST_THREADS;  // 1 sends the copies one after the other
};

// One recipient and what its copy came to: send's outcome, or send's error for it.
struct BroadcastCopy {
  std::string target;
  std::string key;
  Result<SendOutcome> outcome;
};

struct BroadcastOutcome {
  std::string thread;                 // the copies' shared key prefix
  std::vector<BroadcastCopy> copies;  // by recipient id; empty when there was nobody to send to
};

// Sends `body` from `from` to every recipient. Refuses before sending anything what every copy
// would refuse: a sender that is no agent id (InvalidId), a body too long (Usage). Every other
// failure belongs to its copy, and one copy's failure leaves the others going.
Result<BroadcastOutcome> broadcast_result(const Home& home, std::string_view from,
                                          std::string_view body,
                                          const BroadcastOptions& options = {});

// Whom broadcast_result sends to, by id, before `online_only` leaves out those not live.
std::vector<std::string> broadcast_recipients(const Home& home, std::string_view from);

// Whether every copy was stored (sent or queued); false when there was none.
bool all_stored(const BroadcastOutcome& outcome);

// {"thread":"...","outcomes":[SendOutcome...],"errors":[{"target":"...","error":"..."}]}:
// each recipient in one of the two lists, by id.
std::string serialize(const BroadcastOutcome& outcome);

}  // namespace vyn
