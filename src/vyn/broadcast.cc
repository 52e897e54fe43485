#include "vyn/broadcast.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "common/id_case.h"
#include "common/json_writer.h"
#include "common/liveness.h"
#include "common/message.h"
#include "common/path_probe.h"
#include "common/perch_path.h"
#include "common/perch_walk.h"
#include "common/sent_record.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "platform/paths.h"
#include "vyn/agent_id.h"
#include "vyn/delivery.h"
#include "vyn/send.h"
#include "vyn/sender_perch.h"
#include "vyn/target.h"

namespace vyn {

namespace fs = std::filesystem;

namespace {

// The kinds `vyn list` shows: the agent side's vethras, spines, touches and working perches
// are parts of an agent, not agents one writes to.
bool is_agent_record(const InfoJson& info) {
  switch (info.state) {
    case PerchState::Spine:
    case PerchState::Touch:
    case PerchState::Working:
    case PerchState::Vethra: return false;
    default: return true;
  }
}

bool is_sender(std::string_view id, std::string_view from) {
  return !from.empty() && same_but_for_case(id, from);
}

// A perch is a recipient when it holds an agent's record, or listens without one. A linked
// perch counts too: its copy is refused as send refuses it, and the result says so.
bool is_recipient(const fs::path& dir) {
  auto info = load_info_json(dir);
  if (info) return is_agent_record(*info);
  return accepts_messages(dir);
}

std::string name_of(const fs::path& dir) { return platform::path_text_lossy(dir.filename()); }

// One copy, as send sends it; nothing when `online_only` leaves the recipient out.
std::optional<Result<SendOutcome>> send_copy(const Home& home, std::string_view target,
                                             std::string_view from, std::string_view body,
                                             const Envelope& envelope, bool online_only) {
  if (auto checked = check_addressing(home, target, from); !checked) {
    return Result<SendOutcome>(std::unexpected(checked.error()));
  }
  const Target loaded = Target::load(home, target);
  if (online_only && !loaded.live()) return std::nullopt;
  return send_result(home, loaded, from, body, standard_deliveries(), envelope);
}

// The sender's mailbox, for the answers, as send makes it: one that cannot be made leaves the
// broadcast as it was.
void make_sender_mailbox(const Home& home, std::string_view from) {
  if (from.empty() || !is_creatable_agent_id(from)) return;
  if (auto perch = perch_for_stores(home, from)) (void)ensure_sender_perch(home, *perch);
}

// What the outbox says of a copy: stored, or failed; nothing for a copy refused before it
// was tried (no perch, an empty body), as for a send.
std::optional<std::string_view> outbox_status(const Result<SendOutcome>& outcome) {
  if (!outcome) return SENT_FAILED;
  if (outcome->status == SendStatus::Sent) return SENT_STORED;
  if (outcome->status == SendStatus::Queued) return SENT_QUEUED;
  return std::nullopt;
}

// Every copy's row in the sender's outbox, in one transaction once all have gone. The record
// is the sender's own: one that cannot be written costs the copies nothing.
void record_in_outbox(const Home& home, std::string_view from, std::string_view body,
                      const BroadcastOutcome& outcome, std::int64_t ttl_seconds) {
  if (from.empty()) return;
  auto perch = resolve_perch(home, from);
  auto now = now_secs();
  if (!perch || !path_exists(perch->dir) || !now) return;
  std::vector<SentMessage> rows;
  for (const auto& copy : outcome.copies) {
    auto status = outbox_status(copy.outcome);
    if (!status) continue;
    rows.push_back({.key = copy.key,
                    .to = copy.target,
                    .body = std::string(trim_unicode(body)),
                    .created_at = *now,
                    .ttl_seconds = ttl_seconds,
                    .thread = outcome.thread,
                    .status = std::string(*status)});
  }
  (void)record_all_sent(perch->dir, rows);
}

// Runs `work(i)` for every i below `count` on up to `threads` threads. The first exception a
// worker meets (the layout's fatal failure) is thrown again here once all have stopped.
template <typename Work>
void run_spread(std::size_t count, std::size_t threads, const Work& work) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
  if (threads == 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::vector<std::jthread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      try {
        for (std::size_t i; !failed && (i = next++) < count;) work(i);
      } catch (...) {
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    });
  }
  workers.clear();  // joins
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::vector<std::string> broadcast_recipients(const Home& home, std::string_view from) {
  const fs::path& root = ensure_vynery(home);
  std::vector<fs::path> linked;
  auto dirs = perch_directories(root, &linked).value_or(std::vector<fs::path>{});
  std::set<std::string> ids;
  auto consider = [&](const fs::path& dir, bool is_link) {
    std::string id = name_of(dir);
    if (!check_agent_id(id) || is_sender(id, from) || ids.contains(id)) return;
    if (is_link || is_recipient(dir)) ids.insert(std::move(id));
  };
  for (const auto& dir : dirs) consider(dir, false);
  for (const auto& link : linked) {
    if (name_of(link) != "nested") consider(link, true);
  }
  return {ids.begin(), ids.end()};
}

Result<BroadcastOutcome> broadcast_result(const Home& home, std::string_view from,
                                          std::string_view body, const BroadcastOptions& options) {
  if (auto sender = check_sender_id(from); !sender) return std::unexpected(sender.error());
  if (auto fits = check_body_length(body); !fits) return std::unexpected(fits.error());
  make_sender_mailbox(home, from);
  const std::vector<std::string> recipients = broadcast_recipients(home, from);
  const std::vector<std::string> keys =
      new_thread_keys(std::max<std::size_t>(recipients.size(), 1));
  const std::string thread = thread_of_key(keys.front());
  std::vector<Envelope> envelopes;
  for (const auto& key : keys) {
    envelopes.push_back(
        {.key = key, .links = {.thread = thread, .ttl_seconds = options.ttl_seconds}});
  }
  std::vector<std::optional<Result<SendOutcome>>> results(recipients.size());
  run_spread(recipients.size(), options.threads, [&](std::size_t i) {
    results[i] = send_copy(home, recipients[i], from, body, envelopes[i], options.online_only);
  });
  BroadcastOutcome outcome{thread, {}};
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (!results[i]) continue;
    outcome.copies.push_back({recipients[i], keys[i], std::move(*results[i])});
  }
  record_in_outbox(home, from, body, outcome, options.ttl_seconds);
  return outcome;
}

bool all_stored(const BroadcastOutcome& outcome) {
  return !outcome.copies.empty() &&
         std::ranges::all_of(outcome.copies, [](const BroadcastCopy& copy) {
           return copy.outcome && is_delivered(*copy.outcome);
         });
}

std::string serialize(const BroadcastOutcome& outcome) {
  std::string outcomes;
  std::string errors;
  for (const auto& copy : outcome.copies) {
    if (copy.outcome) {
      if (!outcomes.empty()) outcomes += ',';
      outcomes += serialize(*copy.outcome);
      continue;
    }
    if (!errors.empty()) errors += ',';
    errors += JsonWriter()
                  .begin_object()
                  .key("target")
                  .text(copy.target)
                  .key("error")
                  .text(copy.outcome.error().message)
                  .end_object()
                  .take();
  }
  return "{\"thread\":" + JsonWriter().text(outcome.thread).take() + ",\"outcomes\":[" + outcomes +
         "],\"errors\":[" + errors + "]}";
}

}  // namespace vyn
