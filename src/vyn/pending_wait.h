// Waiting for an agent's next message without taking it: what an MCP `wait` call and an idle
// hook do, so that a caller that gives up on the wait loses nothing.
//
// The wait watches the perch directory (a stored message writes the spool and its marker) and
// looks at the spool's pending count after every change, and at least every PENDING_POLL.
// The watch leaves out the spool's own files (each look opens the spool, which changes them,
// and an append's commit is seen only after its writes to them) and attribute changes: it
// wakes on the `.has-messages` marker that every append writes after its commit, so a wait
// that finds nothing sleeps until a message or another change of the perch comes.
// A waiter is used from one thread; cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/home.h"

namespace vyn {

// The longest a waiter goes without looking at the spool when no change is reported.
inline constexpr std::chrono::milliseconds PENDING_POLL{500};

class PendingWaiter {
 public:
  // A waiter for the messages of `id`. InvalidId for an id that names no perch directory,
  // NoPerch when the agent has no perch.
  static Result<PendingWaiter> open(const Home& home, std::string_view id);

  PendingWaiter(PendingWaiter&&) noexcept;
  PendingWaiter& operator=(PendingWaiter&&) noexcept;
  ~PendingWaiter();

  // The number of pending messages as soon as it is above 0; 0 when `limit` passed or the
  // wait was cancelled first. The store's error when the spool cannot be read.
  Result<std::int64_t> wait(std::chrono::milliseconds limit);
  // wait() until `deadline`, but no longer than `at_most` at a time: for a caller that reports
  // its progress every `at_most`.
  Result<std::int64_t> wait_until(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds at_most);

  // The number of pending messages now.
  Result<std::int64_t> pending_now() const;

  // Makes the current or the next wait() return 0 at once. Any thread.
  void cancel();
  bool cancelled() const;

 private:
  struct State;
  explicit PendingWaiter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How an idle waiter ended.
enum class IdleEnd {
  Pending,      // a message is pending
  OtherWaiter,  // another waiter already waits for the agent
  HostGone,     // the host process ended
  TimedOut,     // the limit passed
};

struct IdleOutcome {
  IdleEnd end;
  std::int64_t pending = 0;
};

// How long an idle waiter that finds messages already pending gives another reader (the host's
// stop hook, started at the same moment) to take them before it calls them new.
inline constexpr std::chrono::milliseconds IDLE_SETTLE{1000};

// Waits, as a host's idle hook does, for a message for `id` without taking it: while the
// process `host_pid` (when given) lives, at most `limit`. One waiter per agent: the perch's
// waiter lock is held for the wait, and a second waiter ends at once (OtherWaiter). Messages
// pending at the start count only when they are still pending IDLE_SETTLE later.
Result<IdleOutcome> wait_while_idle(const Home& home, std::string_view id,
                                    std::optional<std::uint32_t> host_pid,
                                    std::chrono::milliseconds limit);

}  // namespace vyn
