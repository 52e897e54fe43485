// Ring: send a message and wait for the answer to it.
//
// The answer lands in the sender's spool (the sender must not have a listener of its own,
// which would take it). Ring makes sure the sender has a perch, notes the highest id in its
// spool, and puts the request straight into the target's spool, where the row's id names the
// request: the target's listener answers with `listen --exec` by storing its answer in the
// sender's spool linked to that name (answer_token), and ring takes only the answer linked
// to its own request, or an unlinked message from the target (an answer a person sent by
// hand). An answer to an earlier ring that gave up stays pending as an ordinary message. A
// target served by another kind of listener gets an ordinary send, and its answers are
// unlinked. Caller's thread.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/home.h"
#include "common/layout_error.h"
#include "common/outcomes.h"
#include "vyn/invocation.h"

namespace vyn {

// How long ring waits for the answer unless told otherwise.
inline constexpr std::chrono::seconds RING_WAIT{60};

// Checks, in order: a sender is given, it has no live listener, then send's no_perch and
// empty_message (both leave the sender untouched); then makes the sender's perch when
// missing (directory and `info.json` with mode "ring", no `ready`, no registry row), sends
// and waits up to `wait`. SentAndReplied with the reply's body; Queued (no reply) when the
// target was not live and nothing came back in time. Fails with Usage (no sender: "ring needs
// a sender: give --from or set VYN"; the target is the sender itself), InvalidId (the
// target or the sender is no agent id), Io (the target's or the sender's perch is a link),
// Claimed ("<from> is listening (pid N); its listener receives the reply"), Timeout
// (a live target gave no answer in time; the message was delivered), or the failure that kept
// the message from being sent or the sender's perch or spool from being used. A stop
// requested on `stop` ends the wait as if its time had passed.
Result<RingOutcome> ring_result(const Invocation& invocation, std::string_view target,
                                std::string_view from, std::string_view body,
                                std::chrono::milliseconds wait = RING_WAIT,
                                std::stop_token stop = {});

}  // namespace vyn
