#include "vyn/ring.h"

#include <algorithm>
#include <system_error>

#include "common/liveness.h"
#include "common/id_case.h"
#include "common/perch_path.h"
#include "common/perch_record.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/dir_watch.h"
#include "platform/process.h"
#include "vyn/listen.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

RingError error(RingError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// Send's answers that need no sending: the target has no perch, or the body is empty.
std::optional<RingStatus> refused_by_send(const Home& home, std::string_view target,
                                          std::string_view body) {
  auto perch = resolve_perch(home, target);
  const bool live = target_is_live(home, target);
  if (!live && (!perch || !path_exists(perch->dir))) return RingStatus::NoPerch;
  if (trim_unicode(body).empty()) return RingStatus::EmptyMessage;
  return std::nullopt;
}

// The sender's perch, made as a listener makes it when missing, but without `ready` or a
// registry row: replies are spooled for ring to take.
std::expected<void, std::string> ensure_sender_perch(const Home& home, const Perch& perch) {
  if (auto refused = case_twin_refusal(home, perch.id)) return std::unexpected(*refused);
  if (path_exists(perch.dir)) return {};
  ensure_layout(home);
  std::error_code ec;
  fs::create_directories(perch.dir, ec);
  if (ec) return std::unexpected("cannot create the perch of " + perch.id + ": " + ec.message());
  return write_info_json(perch.dir, own_perch_record(perch.id, "ring", perch.dir));
}

// Takes the first message from `target` above `after` in the open spool, waiting up to `wait`.
StoreResult<std::optional<Message>> await_reply(Connection& db, const fs::path& dir,
                                                std::string_view target, std::int64_t after,
                                                std::chrono::milliseconds wait) {
  auto watch = platform::DirectoryWatch::open(dir);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto reply = claim_next_from(db, target, after);
    if (!reply || *reply) return reply;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::optional<Message>{};
    watch.wait(std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(LISTEN_POLL)));
  }
}

}  // namespace

std::expected<RingOutcome, RingError> ring_result(const Home& home, std::string_view target,
                                                  std::string_view from, std::string_view body,
                                                  std::chrono::milliseconds wait) {
  using Kind = RingError::Kind;
  if (from.empty()) {
    return std::unexpected(error(Kind::NoSender, "ring needs a sender: give --from or set VYN"));
  }
  auto sender = resolve_perch(home, from);
  if (!sender) {
    return std::unexpected(
        error(Kind::InvalidSender, "not a valid agent id: \"" + std::string(from) + "\""));
  }
  if (auto pid = other_live_listener(from, home.vynery)) {
    return std::unexpected(error(Kind::SenderListening, std::string(from) + " is listening (pid " +
                                                            std::to_string(*pid) +
                                                            "); its listener receives the reply"));
  }
  std::string name(target);
  if (auto refused = refused_by_send(home, target, body)) return RingOutcome{name, *refused, {}};

  if (auto made = ensure_sender_perch(home, *sender); !made) {
    return std::unexpected(error(Kind::Failed, made.error()));
  }
  auto db = open_spool(sender->dir);
  if (!db)
    return std::unexpected(error(
        Kind::Failed, "cannot open the spool of " + std::string(from) + ": " + db.error().message));
  auto after = highest_id(*db);
  if (!after)
    return std::unexpected(error(Kind::Failed, "cannot read the spool of " + std::string(from) +
                                                   ": " + after.error().message));

  auto sent = send_result(home, target, from, body);
  if (!sent) return std::unexpected(error(Kind::Failed, sent.error()));
  // Someone may have made the target's perch or emptied the body between the checks above
  // and the send: its answer is then the outcome.
  if (sent->status == SendStatus::NoPerch) return RingOutcome{name, RingStatus::NoPerch, {}};
  if (sent->status == SendStatus::EmptyMessage)
    return RingOutcome{name, RingStatus::EmptyMessage, {}};

  auto reply = await_reply(*db, sender->dir, target, *after, wait);
  if (!reply)
    return std::unexpected(error(Kind::Failed, "cannot read the spool of " + std::string(from) +
                                                   ": " + reply.error().message));
  if (*reply) return RingOutcome{name, RingStatus::SentAndReplied, std::move((*reply)->body)};
  if (sent->status == SendStatus::Queued) return RingOutcome{name, RingStatus::Queued, {}};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return std::unexpected(error(Kind::NoReply, "no reply from " + name + " within " +
                                                  std::to_string(seconds) +
                                                  " s (the message was delivered)"));
}

std::expected<RingOutcome, RingError> ring_result(std::string_view target, std::string_view from,
                                                  std::string_view body,
                                                  std::chrono::milliseconds wait) {
  return ring_result(Home::locate(), target, from, body, wait);
}

}  // namespace vyn
