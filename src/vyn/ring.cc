#include "vyn/ring.h"

#include <algorithm>
#include <system_error>

#include "common/id_case.h"
#include "common/liveness.h"
#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/perch_record.h"
#include "common/reader_lock.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/deadline.h"
#include "platform/dir_watch.h"
#include "platform/file_lock.h"
#include "platform/file_mode.h"
#include "platform/process.h"
#include "vyn/agent_id.h"
#include "vyn/delivery.h"
#include "vyn/display.h"
#include "vyn/errors.h"
#include "vyn/listen.h"
#include "vyn/remote.h"
#include "vyn/send.h"
#include "vyn/sender_perch.h"
#include "vyn/target.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// Send's answers that need no sending: the target has no perch, or the body is empty.
std::optional<RingStatus> refused_by_send(const Home& home, const Target& target,
                                          std::string_view body) {
  auto refused = send_refusal(home, target, body);
  if (!refused) return std::nullopt;
  return refused->status == SendStatus::EmptyMessage ? RingStatus::EmptyMessage
                                                     : RingStatus::NoPerch;
}

// The request as it went out: how send would report it, and the token its answer carries
// (empty when it went to a listener that links no answers).
struct Request {
  SendOutcome sent;
  std::string token;
};

// Puts the request where its answer can be matched to it: straight into the target's spool,
// whose row id the target's listener passes on with its answer. A target served by another
// kind of listener gets an ordinary send, and one on another machine goes through the outbox;
// their answers are unlinked.
Result<Request> post_request(const Home& home, const Target& target,
                             const std::optional<RemoteAddress>& remote, std::string_view from,
                             std::string_view body, const Envelope& envelope) {
  if (remote) {
    auto sent = send_remote(home, *remote, from, body, envelope);
    if (!sent) return std::unexpected(sent.error());
    return Request{*sent, {}};
  }
  if (!target.perch() || !target.links_answers()) {
    auto sent = send_result(home, target, from, body, standard_deliveries(), envelope);
    if (!sent) return std::unexpected(sent.error());
    return Request{*sent, {}};
  }
  const std::string& name = target.id();
  auto stored = store_message_at(
      target.perch()->dir, {from, trim_unicode(body), envelope.key, std::nullopt, envelope.links});
  if (!stored) {
    if (stored.error().is(ErrorCode::Closed)) {
      return Request{send_outcome(name, SendStatus::NoPerch), {}};
    }
    return std::unexpected(queue_failure(name, stored.error()));
  }
  SendOutcome sent = send_outcome(name, target.live() ? SendStatus::Sent : SendStatus::Queued);
  return Request{sent, answer_token(target.perch()->id, stored->id)};
}

// The sender's ring lock, naming the target, for as long as the ring waits; nothing when it
// cannot be had (another ring by the same sender holds it), which only leaves the note out.
std::optional<platform::FileLock> hold_ring_lock(const fs::path& perch_dir,
                                                 std::string_view target) {
  auto lock =
      platform::FileLock::acquire(ring_lock_path(perch_dir), std::chrono::milliseconds(200));
  if (!lock || !*lock) return std::nullopt;
  (void)(*lock)->write_content(std::string(target) + "\n");
  return std::move(*lock);
}

// Takes the answer to the request named `token` (or one `target` sent unlinked, by hand)
// above `after` in the open spool, waiting up to `wait`. Each look holds the perch's reader
// lock, so a recv beside the ring never shows the message ring takes. The news of an answer
// is the marker its append writes once committed: the spool's own files change while the
// append is under way, and a look then would only meet its write lock. The watch starts after
// the first look, which may find the answer already there.
Result<std::optional<Message>> await_reply(Connection& db, const fs::path& dir,
                                           std::string_view token, std::string_view target,
                                           std::int64_t after, std::chrono::milliseconds wait,
                                           std::stop_token stop) {
  using Reply = Result<std::optional<Message>>;
  auto watch = platform::DirectoryWatch::deferred(dir, spool_file_names());
  std::stop_callback wake_on_stop(stop, [&watch] { watch.wake(); });
  const auto deadline = platform::Deadline::after(wait);
  const auto poll = std::chrono::duration_cast<std::chrono::milliseconds>(LISTEN_POLL);
  auto found = platform::look_until(watch, deadline, poll, [&]() -> std::optional<Reply> {
    auto lock = take_reader_lock(dir, ReaderRole::Ring, deadline.left_at_most(poll));
    if (!lock) return Reply(std::unexpect, lock.error());
    if (*lock) {
      auto reply = claim_answer(db, token, target, after);
      if (!reply || *reply) return reply;
    }
    if (stop.stop_requested()) return Reply{};  // given up: no answer
    return std::nullopt;
  });
  return found ? std::move(*found) : Reply{};
}

}  // namespace

Result<RingOutcome> ring_result(const Invocation& invocation, std::string_view target,
                                std::string_view from, std::string_view body,
                                std::chrono::milliseconds wait, std::stop_token stop) {
  const Home& home = invocation.home;
  if (from.empty()) {
    return std::unexpected(Error::usage("ring needs a sender: give --from or set VYN"));
  }
  if (auto checked = check_addressing(home, target, from); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto local = check_local_sender(home, from); !local) return std::unexpected(local.error());
  auto sender = perch_for_stores(home, from);
  if (!sender) return std::unexpected(sender.error());
  if (auto pid = other_live_listener(home, from)) {
    return std::unexpected(Error::claimed(std::string(from) + " is listening (pid " +
                                          std::to_string(*pid) +
                                          "); its listener receives the reply"));
  }
  if (target == from) {
    return std::unexpected(
        Error::usage("cannot ring " + std::string(from) + " from itself: give another TARGET"));
  }
  std::string name(target);
  // The target is read once: the refusal, the way the request goes and its outcome judge
  // this one value.
  const Target addressed = Target::load(home, target);
  const std::optional<RemoteAddress> remote = remote_target(home, target);
  if (remote && !bridge_built()) return std::unexpected(Error::usage(std::string(NO_BRIDGE_HERE)));
  if (remote && trim_unicode(body).empty()) return RingOutcome{name, RingStatus::EmptyMessage, {}};
  if (auto refused = remote ? std::nullopt : refused_by_send(home, addressed, body)) {
    return RingOutcome{name, *refused, {}};
  }
  if (auto fits = check_body_length(body); !fits) return std::unexpected(fits.error());

  if (auto made = ensure_sender_perch(invocation, *sender); !made)
    return std::unexpected(made.error());
  // Only for taking the answer, which, as every reader's claim, commits without a sync: a
  // crash that undoes it leaves the answer pending, shown again at most once.
  auto db = open_spool_for_reader(sender->dir);
  if (!db) {
    return std::unexpected(
        in_context("cannot open the spool of " + std::string(from) + ": ", db.error()));
  }
  auto after = highest_id(*db);
  if (!after) return std::unexpected(unreadable_spool(from, after.error()));

  // A note for a person who answers by hand: their send says the ring takes it. It is held
  // before the request goes out, so that whoever sees the request also sees the note.
  auto ringing = hold_ring_lock(sender->dir, target);
  // The request says until when the ring waits, so that its target is shown it as one.
  Envelope envelope;
  if (auto now = now_secs()) {
    envelope.links.request_deadline = *now + std::chrono::ceil<std::chrono::seconds>(wait).count();
  }
  auto request = post_request(home, addressed, remote, from, body, envelope);
  Result<SendOutcome> posted = request ? Result<SendOutcome>(request->sent)
                                       : Result<SendOutcome>(std::unexpect, request.error());
  record_sent_message(home, from, target, body, envelope, posted);
  if (!request) return std::unexpected(request.error());
  const SendOutcome* sent = &request->sent;
  // The target's perch may have been removed while the request was on its way.
  if (sent->status == SendStatus::NoPerch) return RingOutcome{name, RingStatus::NoPerch, {}};

  auto reply = await_reply(*db, sender->dir, request->token, target, *after, wait, std::move(stop));
  if (!reply) return std::unexpected(unreadable_spool(from, reply.error()));
  if (*reply) return RingOutcome{name, RingStatus::SentAndReplied, std::move((*reply)->body)};
  if (sent->status == SendStatus::Queued) return RingOutcome{name, RingStatus::Queued, {}};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return std::unexpected(Error::timeout(
      "no reply from " + name + " within " + std::to_string(seconds) +
      (remote ? " s (the engine stored the message)" : " s (the message was delivered)")));
}

}  // namespace vyn
