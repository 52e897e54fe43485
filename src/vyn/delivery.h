// Deliveries: the ways a message can reach its target, tried in order until one stores it.
//
// A delivery is handed the target as the operation read it (vyn/target.h) and the message
// with its key, and says how the message was stored, or why this way did not store it. Send
// walks an ordered list of them and learns only the answer; a new way to reach a target joins
// the list in standard_deliveries without send changing. Each delivery must keep the key:
// where two of them store the same message, the key lets the second find the first's copy
// and store nothing more. Caller's thread.
#pragma once

#include <span>

#include "common/error.h"
#include "common/spool.h"
#include "vyn/target.h"

namespace vyn {

// How a message reached its target.
enum class Stored {
  Acknowledged,  // the target's listener stored it (it said so, or its copy was found by its key)
  Taken,         // an agent-side listener took the frame, which acknowledges nothing
  Spooled,       // appended to the target's spool, where its agent takes it later
};

class Delivery {
 public:
  virtual ~Delivery() = default;
  // How `message` was stored for `target`, or why this way stored nothing.
  virtual Result<Stored> deliver(const Target& target, const OutgoingMessage& message) const = 0;
};

using Deliveries = std::span<const Delivery* const>;

// Straight to the listener registered for the target on this machine (for vyn's listener, the
// keyed frame it acknowledges), then the target's spool.
Deliveries standard_deliveries();

// Tries each delivery in order; the first that stores the message ends the walk. When none
// does, the last one's error (for the standard list, the spool's).
Result<Stored> deliver_through(Deliveries deliveries, const Target& target,
                               const OutgoingMessage& message);

}  // namespace vyn
