// Send: pass one text message to an agent, directly over TCP when its listener on this
// machine takes it, else into its spool (vyn/delivery.h has the ways, in their order). For a
// target whose record says vyn's listener wrote it, "sent" means that listener acknowledged
// storing the message, and anything else that was spooled is "queued"; for an agent-side
// listener the outcome follows the target's liveness. Both judge the one read of the target
// (vyn/target.h). A message that could be neither delivered nor spooled is the error result,
// for no message is lost silently. A body goes only to a listening socket of this OS user
// (and, for vyn's listener, of the registry row's own process). Prints nothing, never
// retries; only the layout's fatal failure escapes. Caller's thread.
//
// Each operation works in the home it is given. Resolving a valid target ensures the home and
// the mailbox root, nothing else.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/db.h"
#include "common/home.h"
#include "common/layout_error.h"
#include "common/message.h"
#include "common/outcomes.h"

namespace vyn {

// Bounds each wait of a direct delivery: the connect, a write the listener stopped reading,
// and the wait for the listener to end the connection.
inline constexpr std::chrono::seconds SEND_CONNECT_LIMIT{2};

// Before anything is read or stored: InvalidId for a sender that is no agent id, Io for a
// target perch that is a link (agent_id.h's check_sending); a target id that names no perch is
// answered NoPerch. Past that, the error, "could not queue the message for <target>: ...",
// keeps its cause's code.
Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view from,
                                std::string_view body);

// What a person or an agent may say of a message beyond its target, sender and body.
struct SendOptions {
  // The id of a message the sender received (in its spool or archive), which this one
  // answers: it takes that message's thread, and answers a ring's request to its ring.
  std::optional<std::int64_t> reply_to = std::nullopt;
  // How long the message may wait to be taken before it expires unshown; 0: for ever.
  std::int64_t ttl_seconds = 0;
  // The message's key, when the caller made it (the copies of one broadcast share their
  // first THREAD_DIGITS digits, and so their thread); a new one when nothing.
  std::optional<std::string> key = std::nullopt;
};

// What goes with one message besides its sender and body, made once for it: its key, its
// links, and the request it answers when it answers a ring's (spool.h's answers table).
struct Envelope {
  std::string key = new_message_key();
  MessageLinks links = {};
  std::optional<std::string> answers_token = std::nullopt;
};

// The envelope of a message from `from` with `options`: a new key, the ttl, and for a reply
// the key and thread of the message it answers (and its ring's request). Refused (Usage),
// with the reason, for a reply without a sender or to an id that names no message `from`
// received. Creates nothing.
Result<Envelope> envelope_for(const Home& home, std::string_view from, const SendOptions& options);
// The envelope of an answer from the perch `answerer_id` to `answered`, a message it
// received.
Envelope answer_envelope(std::string_view answerer_id, const Message& answered);

// send_result as a person or an agent asks for it: a target id that is no agent id is refused
// with InvalidId (agent_id.h's check_agent_id) rather than answered NoPerch. The front ends
// send through this. A sender without a perch gets one (sender_perch.h), so that answers to
// it are queued, and every message it sends is recorded in its sent record (common/sent_record.h).
Result<SendOutcome> send_checked(const Home& home, std::string_view target, std::string_view from,
                                 std::string_view body, const SendOptions& options = {});

// Records in the sent record of `from` (when it has a perch) what the send of `body` to
// `target` in `envelope` came to; a refusal records nothing, an error records "failed". The
// record is the sender's own: one that cannot be written costs the message nothing.
void record_sent_message(const Home& home, std::string_view from, std::string_view target,
                         std::string_view body, const Envelope& envelope,
                         const Result<SendOutcome>& outcome);

// What send answers without sending anything: no perch for `target` (with the hint when an
// id differing only in case hides it) or an empty body; nothing when it would send.
std::optional<SendOutcome> send_refusal(const Home& home, std::string_view target,
                                        std::string_view body);

// Refuses (Usage, saying how long it is) a body longer than MAX_BODY_BYTES once trimmed; send
// and ring store nothing for it.
Result<void> check_body_length(std::string_view body);

// Send's liveness rule (accepts_messages) on the perch the id resolves to.
bool target_is_live(const Home& home, std::string_view id);

// Delivers directly when the registered listener takes the frame, else appends to the
// target's spool; the append's error when that fails too. Refuses first, storing nothing,
// what send_checked refuses: an id that is no agent id, a linked perch.
Result<void> deliver(const Home& home, std::string_view target, std::string_view from,
                     std::string_view body);

// The same operations on a target the caller loaded once (vyn/target.h), with the ids
// already checked, walking `deliveries` (vyn/delivery.h). Ring sends through these.
class Target;
class Delivery;
std::optional<SendOutcome> send_refusal(const Home& home, const Target& target,
                                        std::string_view body);
Result<SendOutcome> send_result(const Home& home, const Target& target, std::string_view from,
                                std::string_view body, std::span<const Delivery* const> deliveries,
                                const Envelope& envelope = {});

}  // namespace vyn
