// The sender's own perch: a send or a ring with a sender id gives that sender a mailbox when it
// has none, so that an answer to it is queued rather than refused for want of a perch.
//
// The perch is made as a listener makes it (its directory and record) but without `ready` or
// a registry row: the sender is not listening, and its answers wait in its spool for a ring,
// recv or listen. Caller's thread.
#pragma once

#include "common/error.h"
#include "common/perch_path.h"
#include "vyn/invocation.h"

namespace vyn {

// Makes `perch` (its spool, and its record of mode "ring", naming this process and the invocation's
// session) when its directory is missing; nothing when it is there. Refused (Usage) for an id whose
// perch would differ only in case from an existing one.
Result<void> ensure_sender_perch(const Invocation& invocation, const Perch& perch);

}  // namespace vyn
