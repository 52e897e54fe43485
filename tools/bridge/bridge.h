// vyn-bridge: the one program of a home that talks to the engine. It moves the outbox's
// messages to the engine, the engine's messages for this machine into the local spools, and
// receipts both ways, over one connection, and says who is online here in the engine's
// presence bucket. Started by `vyn remote serve` (in the foreground, until it is stopped) or
// on demand by an agent's commands (ending when no agent of the home has been online for
// `--idle-exit` seconds); a second bridge for the same home ends at once.
//
//   vyn-bridge --home DIR [--idle-exit SECS]   run
//   vyn-bridge --home DIR --check              connect, find or make the stream, say so, end
//
// Three threads: the outbox's (publishing queued rows in their order, stopping at the first
// the engine does not take; publishing again, under the same key, a row whose receipt has not
// come within RECEIPT_WAIT; presence), the arrivals' (one message at a time: stored in the
// recipient's spool under its key, acknowledged only after that commit, then the receipt
// published), and the receipts'. Every step is safe to repeat, so a bridge killed at any
// moment loses nothing and stores nothing twice.
//
// Test-only: VYN_BRIDGE_CRASH_AT in the environment makes the bridge end at once, as a kill -9
// would, at a named moment: "after-fetch" (an arrival taken from the engine, not yet stored),
// "after-store" (an arrival committed to its spool, not yet acknowledged) or "after-publish" (a
// message the engine acknowledged, its outbox row not yet marked).
#pragma once

#include <chrono>

namespace vyn::bridge {

// A message the engine stored whose receipt has not come within this is published again (and
// then after twice as long each time; common/outbox.h).
inline constexpr std::chrono::seconds RECEIPT_WAIT{30};
// How often the presence bucket is refreshed and its mirror rewritten.
inline constexpr std::chrono::seconds PRESENCE_INTERVAL{3};

}  // namespace vyn::bridge
