/*
 * Sends a message to an agent, here or on another machine, and notes it in the sender's perch. In
 * send_checked a message passes the id checks, branches off if the target is remote, and otherwise
 * meets the refusals, the length check, the envelope, the sender's mailbox, the delivery and the
 * record, in that order. The target is loaded once there and handed on, so that refusal, delivery
 * and outcome judge the same value. send_result stops at the delivery, without mailbox or record,
 * and deliver leaves out the refusals as well.
 */
#include "vyn/send.h"

#include <optional>

#include "common/history.h"
#include "common/id_case.h"
#include "common/path_probe.h"
#include "common/perch_path.h"
#include "common/sent_record.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/vynery.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "vyn/agent_id.h"
#include "vyn/delivery.h"
#include "vyn/display.h"
#include "vyn/errors.h"
#include "vyn/remote.h"
#include "vyn/sender_perch.h"
#include "vyn/target.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

// Whether the perch's agent is ringing `from` now: its ring's lock is held and names `from`.
bool ring_waits_for(const fs::path& perch_dir, std::string_view from) {
  if (from.empty()) return false;
  const fs::path lock = ring_lock_path(perch_dir);
  // The name in the file counts only while the lock is held; a file left by a ring that has ended
  // must not match.
  if (!platform::FileLock::is_held(lock)) return false;
  auto text = platform::read_regular_file(lock, 1024);
  // Trimmed because the ring writes the name with a line feed after it. A file that cannot be read
  // counts as no ring.
  return text && trim_unicode(*text) == from;
}

Error body_too_long(std::size_t bytes) {
  return Error::usage("the message is too long: " + std::to_string(bytes) +
                      " bytes (the limit is 1 MiB, 1048576 bytes)");
}

// "sent" for vyn's listener means it stored the message (it said so, or its copy was found
// under the key); a message it did not store is in the spool, and says so. Other listeners are
// judged by liveness alone. `ring_waits`: the target's ring waited for this sender as the
// message went out.
SendOutcome outcome_of(const Target& target, Stored stored, bool ring_waits) {
  const bool sent = stored == Stored::Acknowledged || (target.live() && !target.acknowledges());
  if (sent) return send_outcome(target.id(), SendStatus::Sent);
  SendOutcome queued = send_outcome(target.id(), SendStatus::Queued);
  queued.ring_waits = ring_waits;
  return queued;
}

}  // namespace

Result<void> check_body_length(std::string_view body) {
  // Counts bytes, not characters, after trimming, so surrounding blanks cost nothing; exactly
  // MAX_BODY_BYTES still passes.
  const std::size_t bytes = trim_unicode(body).size();
  if (bytes > MAX_BODY_BYTES) return std::unexpected(body_too_long(bytes));
  return {};
}

bool target_is_live(const Home& home, std::string_view id) { return Target::load(home, id).live(); }

// Returns nothing when the send may go on. The order decides the answer when several reasons hold:
// an empty body to a target without a perch gives NoPerch, not EmptyMessage.
std::optional<SendOutcome> send_refusal(const Home& home, const Target& target,
                                        std::string_view body) {
  const std::string& name = target.id();
  // Asked before liveness and the perch are looked at, so a shadowing twin refuses the send even
  // when the target seems to exist.
  if (auto twin = case_twin_shadowing(home, name)) {
    SendOutcome no_perch = send_outcome(name, SendStatus::NoPerch);
    no_perch.case_twin = std::move(twin);
    return no_perch;
  }
  if (!target.live() && !target.perch_exists()) {
    // Where file names tell case apart, a perch that differs only in case is a likely typo.
    SendOutcome no_perch = send_outcome(name, SendStatus::NoPerch);
    no_perch.case_twin = case_twin(home, name);
    return no_perch;
  }
  if (trim_unicode(body).empty()) return send_outcome(name, SendStatus::EmptyMessage);
  return std::nullopt;
}

std::optional<SendOutcome> send_refusal(const Home& home, std::string_view target,
                                        std::string_view body) {
  return send_refusal(home, Target::load(home, target), body);
}

// Refusals come back as an outcome, while an overlong body or a failed delivery is an error.
// send_checked has already asked for the refusals; asking here covers callers that come straight
// to this function.
Result<SendOutcome> send_result(const Home& home, const Target& target, std::string_view from,
                                std::string_view body, Deliveries deliveries,
                                const Envelope& envelope) {
  if (auto refused = send_refusal(home, target, body)) return std::move(*refused);
  std::string_view trimmed = trim_unicode(body);
  if (auto fits = check_body_length(trimmed); !fits) return std::unexpected(fits.error());
  // Asked before the message goes: a ring that waits for it takes it at once and ends, maybe
  // before this send could look.
  const bool ring_waits =
      !target.live() && target.perch() && ring_waits_for(target.perch()->dir, from);
  std::optional<std::string_view> token;
  if (envelope.answers_token) token = *envelope.answers_token;
  auto stored =
      deliver_through(deliveries, target, {from, trimmed, envelope.key, token, envelope.links});
  if (!stored) {
    // The perch was removed while this message was on its way: nothing was stored.
    if (stored.error().is(ErrorCode::Closed)) return send_outcome(target.id(), SendStatus::NoPerch);
    return std::unexpected(queue_failure(target.id(), stored.error()));
  }
  return outcome_of(target, *stored, ring_waits);
}

Result<SendOutcome> send_result(const Home& home, std::string_view target, std::string_view from,
                                std::string_view body) {
  if (auto sender = check_local_sender(home, from); !sender) {
    return std::unexpected(sender.error());
  }
  // Routed before check_sending, which only local targets reach; for a remote one the sender's id
  // is checked instead.
  if (auto remote = remote_target(home, target)) {
    if (auto sender = check_sender_id(from); !sender) return std::unexpected(sender.error());
    return send_remote(home, *remote, from, body);
  }
  if (auto checked = check_sending(home, target, from); !checked) {
    return std::unexpected(checked.error());
  }
  return send_result(home, Target::load(home, target), from, body, standard_deliveries());
}

// Links an answer to the message it answers. ring_result waits for a token made from its target's
// id and the row id in that target's spool, so answerer_id must be the answering agent's own id
// and `answered` a message from its own spool: a request in row 7 is answered under
// answer_token(answerer_id, 7).
Envelope answer_envelope(std::string_view answerer_id, const Message& answered) {
  Envelope envelope;
  envelope.links.reply_to = answered.key;
  envelope.links.thread = thread_of(answered.key, answered.links);
  // A deadline above 0 marks a ring's request; an ordinary message gets no token, and its answer
  // is linked by key and thread alone.
  if (answered.links.request_deadline > 0) {
    envelope.answers_token = answer_token(answerer_id, answered.id);
  }
  return envelope;
}

Result<Envelope> envelope_for(const Home& home, std::string_view from, const SendOptions& options) {
  if (options.ttl_seconds < 0) return std::unexpected(Error::usage("a ttl is not negative"));
  if (options.key && !is_message_key(*options.key)) {
    return std::unexpected(Error::usage("a message key is 32 lower-case hex digits"));
  }
  Envelope envelope;
  if (options.reply_to) {
    const std::string id = std::to_string(*options.reply_to);
    if (from.empty()) {
      return std::unexpected(Error::usage("a reply needs a sender: give --from or set VYN"));
    }
    // Row ids count per spool, so the number is looked up in the spool of the one who replies, not
    // of the target.
    auto perch = perch_for_stores(home, from);
    if (!perch) return std::unexpected(perch.error());
    auto answered = find_received(perch->dir, *options.reply_to);
    if (!answered) return std::unexpected(unreadable_spool(from, answered.error()));
    // The lookup worked but found nothing, unlike the failure above; refusing here keeps a
    // mistyped id from going out as a message without a link.
    if (!*answered) {
      return std::unexpected(Error::usage(std::string(from) + " received no message " + id +
                                          " to reply to (recv, listen and " +
                                          "history show the ids of the messages " +
                                          std::string(from) + " received); nothing sent"));
    }
    // Replaces the whole envelope, so the ttl and key must be set after it.
    envelope = answer_envelope(perch->id, **answered);
  }
  envelope.links.ttl_seconds = options.ttl_seconds;
  if (options.key) envelope.key = *options.key;
  return envelope;
}

void record_sent_message(const Home& home, std::string_view from, std::string_view target,
                         std::string_view body, const Envelope& envelope,
                         const Result<SendOutcome>& outcome) {
  if (from.empty()) return;
  // Stands when outcome holds an error: a send that failed is recorded too, whereas a refused one
  // is not.
  std::string_view status = SENT_FAILED;
  if (outcome) {
    if (outcome->status == SendStatus::Sent) {
      status = SENT_STORED;
    } else if (outcome->status == SendStatus::Queued) {
      status = SENT_QUEUED;
    } else {
      return;  // refused: nothing was sent
    }
  }
  auto perch = resolve_perch(home, from);
  auto now = now_secs();
  if (!perch || !path_exists(perch->dir) || !now) return;
  (void)record_sent(perch->dir, SentMessage{.key = envelope.key,
                                            .to = std::string(target),
                                            .body = std::string(trim_unicode(body)),
                                            .created_at = *now,
                                            .ttl_seconds = envelope.links.ttl_seconds,
                                            .reply_to = envelope.links.reply_to,
                                            .thread = thread_of(envelope.key, envelope.links),
                                            .status = std::string(status)});
}

namespace {

// The sender's mailbox, for the answers: one that cannot be made leaves the send as it was.
void ensure_mailbox(const Home& home, std::string_view from) {
  if (from.empty() || !is_creatable_agent_id(from)) return;
  auto perch = perch_for_stores(home, from);
  if (perch && !path_exists(perch->dir)) (void)ensure_sender_perch(home, *perch);
}

// A send as send_checked makes it, to an agent on another machine.
Result<SendOutcome> send_checked_remote(const Home& home, const RemoteAddress& remote,
                                        std::string_view target, std::string_view from,
                                        std::string_view body, const SendOptions& options) {
  if (auto sender = check_sender_id(from); !sender) return std::unexpected(sender.error());
  // Built before the mailbox, so bad options fail without leaving a new perch behind.
  auto envelope = envelope_for(home, from, options);
  if (!envelope) return std::unexpected(envelope.error());
  ensure_mailbox(home, from);
  auto outcome = send_remote(home, remote, from, body, *envelope);
  record_sent_message(home, from, target, body, *envelope, outcome);
  return outcome;
}

}  // namespace

Result<SendOutcome> send_checked(const Home& home, std::string_view target, std::string_view from,
                                 std::string_view body, const SendOptions& options) {
  if (auto valid = check_agent_id(target); !valid) return std::unexpected(valid.error());
  if (auto sender = check_local_sender(home, from); !sender) {
    return std::unexpected(sender.error());
  }
  if (auto remote = remote_target(home, target)) {
    return send_checked_remote(home, *remote, target, from, body, options);
  }
  if (auto checked = check_sending(home, target, from); !checked) {
    return std::unexpected(checked.error());
  }
  const Target addressed = Target::load(home, target);
  // Asked before the mailbox is made, so a refused send leaves the sender's side untouched.
  if (auto refused = send_refusal(home, addressed, body)) return std::move(*refused);
  if (auto fits = check_body_length(trim_unicode(body)); !fits) {
    return std::unexpected(fits.error());
  }
  auto envelope = envelope_for(home, from, options);
  if (!envelope) return std::unexpected(envelope.error());
  // Must come before the record: record_sent_message skips a sender whose perch does not exist,
  // and a first send would go unrecorded.
  ensure_mailbox(home, from);
  auto outcome = send_result(home, addressed, from, body, standard_deliveries(), *envelope);
  record_sent_message(home, from, target, body, *envelope, outcome);
  return outcome;
}

// Sends the body as given, without trimming, under a fresh key. Success does not tell whether a
// listener acknowledged the message or it waits in the spool, and a perch removed on the way is an
// error here, not a NoPerch outcome.
Result<void> deliver(const Home& home, std::string_view target, std::string_view from,
                     std::string_view body) {
  if (auto checked = check_addressing(home, target, from); !checked) return checked;
  const std::string key = new_message_key();
  auto stored =
      deliver_through(standard_deliveries(), Target::load(home, target), {from, body, key});
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace vyn
