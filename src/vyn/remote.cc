/*
 * Turns an ID@MACHINE address into a row of the home's outbox database, and finds, starts, checks
 * or becomes the bridge program that carries such rows. A send passes through deliver_through with
 * RemoteDelivery as its one route: deliver commits the row, writes the wake file and watches the
 * row's state, and what it returns decides between "sent" and "queued". Tool and bridge are
 * separate processes that meet in the home's files: the outbox, the wake file, the bridge lock and
 * the state the bridge saves. On-demand start and the agent list do nothing when no engine
 * settings can be loaded.
 */
#include "vyn/remote.h"

#include <thread>

#include "common/outbox.h"
#include "common/path_probe.h"
#include "common/spool.h"
#include "common/text.h"
#include "platform/child_process.h"
#include "platform/deadline.h"
#include "platform/detached.h"
#include "platform/dir_watch.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/file_mode.h"
#include "platform/machine_name.h"
#include "platform/paths.h"
#include "vyn/delivery.h"
#include "vyn/errors.h"
#include "vyn/send.h"
#include "vyn/target.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// How often the send looks at its row besides when the remote directory changes (the bridge's
// commit of the row's new state writes the outbox's WAL there).
constexpr auto STORED_POLL_INTERVAL = std::chrono::milliseconds(50);

// Why a message that is in the outbox is not yet stored by the engine, as the bridge last
// said it.
std::string waiting_reason(const Home& home, const std::optional<OutboxEntry>& entry) {
  // Asked first because the saved state below is only what some bridge last wrote; with none
  // running it says nothing about now.
  if (!bridge_running(home)) {
    return "no bridge runs: it goes once an agent here listens, or `vyn remote serve` runs";
  }
  // A refusal of this very message tells more than the connection's state, so it goes before it.
  if (entry && !entry->last_error.empty()) return "the engine refused it: " + entry->last_error;
  auto state = load_bridge_state(home);
  if (state && !state->connected) {
    return "the engine is unreachable" + (state->error.empty() ? "" : ": " + state->error);
  }
  return "the engine has not acknowledged it yet; the bridge sends it when it does";
}

// Commits the message to the outbox, wakes the bridge and waits for the engine's
// acknowledgement. Acknowledged: the engine stored it; Spooled: it waits in the outbox, and
// reason() says why.
class RemoteDelivery final : public Delivery {
 public:
  // Keeps references only, so home and address must outlive this object.
  RemoteDelivery(const Home& home, const RemoteAddress& to) : home_(home), to_(to) {}

  // The target is not looked at: the address given to the constructor names the receiver. Once the
  // row is added, nothing below returns an error, since the message is stored and can go later.
  Result<Stored> deliver(const Target&, const OutgoingMessage& message) const override {
    (void)platform::create_private_directories(remote_dir(home_));
    auto db = open_outbox(outbox_path(home_));
    if (!db) return std::unexpected(db.error());
    auto now = now_secs();
    if (!now) return std::unexpected(now.error());
    OutboxEntry entry;
    entry.key = message.key;
    entry.to_id = to_.id;
    entry.to_machine = to_.machine;
    entry.from_id = message.from;
    entry.payload = serialize_outgoing(message);
    entry.created_at = *now;
    // Must come before the wake-up: a bridge woken earlier could look and find no row.
    if (auto added = add_to_outbox(*db, entry); !added) return std::unexpected(added.error());
    // With no bridge, nobody can acknowledge the row, so the send answers at once instead of
    // waiting out REMOTE_SEND_WAIT.
    if (!bridge_running(home_)) {
      wake_bridge();
      return queued(nullptr);
    }
    // Opened before the wake-up, so that a quick answer from the bridge falls within the watch.
    auto watch = platform::DirectoryWatch::open(remote_dir(home_), {".wake"});
    wake_bridge();
    const auto deadline = platform::Deadline::after(REMOTE_SEND_WAIT);
    while (true) {
      auto found = outbox_entry(*db, message.key);
      // Every state but Queued counts as acknowledged. A lookup that fails is not reported; the
      // loop tries again until the deadline.
      if (found && *found && (*found)->state != OutboxState::Queued) return Stored::Acknowledged;
      // Tested after the lookup, so the row is read once more after the last wait and a late
      // acknowledgement still counts.
      if (deadline.passed()) return queued(found && *found ? &**found : nullptr);
      // The interval bounds the wait even if no change is noticed; with 20 ms left, it waits 20 ms
      // rather than 50.
      watch.wait(deadline.left_at_most(STORED_POLL_INTERVAL));
    }
  }

  // Empty until deliver has returned Spooled.
  const std::string& reason() const { return reason_; }

 private:
  Stored queued(const OutboxEntry* entry) const {
    reason_ = waiting_reason(home_, entry ? std::optional<OutboxEntry>(*entry) : std::nullopt);
    return Stored::Spooled;
  }

  // A failed write is ignored, as the message is already committed to the outbox.
  void wake_bridge() const { (void)platform::write_file_no_follow(bridge_wake_path(home_), ""); }

  const Home& home_;
  const RemoteAddress& to_;
  // Mutable because deliver is const but has to leave the reason behind for send_remote.
  mutable std::string reason_;
};

}  // namespace

bool bridge_built() {
#ifdef VYN_HAS_BRIDGE
  return true;
#else
  return false;
#endif
}

Result<void> check_local_sender(const Home& home, std::string_view from) {
  if (!parse_remote_address(from)) return {};
  // Settings that cannot be loaded count as no engine here, and the sender is accepted.
  auto settings = load_remote_settings(home);
  if (!settings || !*settings) return {};
  return std::unexpected(Error::usage("cannot send as " + std::string(from) +
                                      ": ID@MACHINE names an agent on another machine, which "
                                      "only its own bridge sends as"));
}

std::optional<RemoteAddress> remote_target(const Home& home, std::string_view target) {
  auto address = parse_remote_address(target);
  if (!address) return std::nullopt;
  if (!bridge_built()) return address;
  auto settings = load_remote_settings(home);
  // Nothing tells the caller that the target is not remote, also when the settings fail to load.
  if (!settings || !*settings) return std::nullopt;
  return address;
}

Result<SendOutcome> send_remote(const Home& home, const RemoteAddress& to, std::string_view from,
                                std::string_view body) {
  return send_remote(home, to, from, body, Envelope{});
}

Result<SendOutcome> send_remote(const Home& home, const RemoteAddress& to, std::string_view from,
                                std::string_view body, const Envelope& envelope) {
  if (!bridge_built()) return std::unexpected(Error::usage(std::string(NO_BRIDGE_HERE)));
  const std::string shown = to.text();
  std::string_view trimmed = trim_unicode(body);
  if (trimmed.empty()) return send_outcome(shown, SendStatus::EmptyMessage);
  // Measures the trimmed body, which is also what is sent, so surrounding white space does not
  // count.
  if (auto fits = check_body_length(trimmed); !fits) return std::unexpected(fits.error());
  ensure_root(home);
  RemoteDelivery remote(home, to);
  const Delivery* const deliveries[] = {&remote};
  std::optional<std::string_view> token;
  // A view into the envelope, which outlives the delivery.
  if (envelope.answers_token) token = *envelope.answers_token;
  auto stored = deliver_through(deliveries, Target::load(home, shown),
                                {from, trimmed, envelope.key, token, envelope.links});
  if (!stored) return std::unexpected(queue_failure(shown, stored.error()));
  if (*stored == Stored::Acknowledged) {
    SendOutcome sent = send_outcome(shown, SendStatus::Sent);
    sent.remote_detail = "stored by the engine";
    return sent;
  }
  // Waiting in the outbox is an outcome and not an error; the reason goes along as the detail.
  SendOutcome queued = send_outcome(shown, SendStatus::Queued);
  queued.remote_detail = remote.reason();
  return queued;
}

std::string default_machine_name() {
  std::string name;
  for (char c : platform::hostname_output().value_or("")) {
    // Works byte by byte: "build box" and a line end give "build-box", and a two-byte UTF-8 letter
    // gives two dashes. The cut at 64 comes before leading dots and dashes are dropped, so such a
    // name may end up shorter.
    if (c == '\n' || c == '\r' || name.size() == 64) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    name += plain ? c : '-';
  }
  while (!name.empty() && (name.front() == '.' || name.front() == '-')) name.erase(0, 1);
  return is_valid_machine_name(name) ? name : "machine";
}

bool bridge_running(const Home& home) {
  // Goes by the lock rather than by saved state; the answer can be out of date as soon as it is
  // returned.
  return platform::FileLock::is_held(bridge_lock_path(home));
}

fs::path bridge_program() {
  auto self = platform::executable_path();
  fs::path dir = self ? self->parent_path() : fs::path();
  // When the executable's own path is unknown, this is the bare name "vyn-bridge".
  return dir / "vyn-bridge";
}

void start_bridge_on_demand(const Home& home) {
  if (!bridge_built()) return;
  auto settings = load_remote_settings(home);
  if (!settings || !*settings || bridge_running(home)) return;
  (void)platform::start_detached(bridge_program(),
                                 {"--home", platform::path_text_lossy(home.root), "--idle-exit",
                                  std::to_string(BRIDGE_IDLE_EXIT.count())});
}

// Appends to the lists already in the outcome, without sorting them. Settings that fail to load
// add nothing and raise no error, so the local agents still show.
void add_remote_agents(const Home& home, ListOutcome& outcome, bool online_only) {
  if (!bridge_built()) return;
  auto settings = load_remote_settings(home);
  if (!settings || !*settings) return;
  for (const auto& agent : load_remote_agents(home)) {
    if (online_only && !agent.online) continue;
    PerchInfo info{
        RemoteAddress{agent.id, agent.machine}.text(), 0, std::nullopt, agent.online, false, true};
    (agent.online ? outcome.online : outcome.offline).push_back(std::move(info));
  }
}

Result<RemoteStatus> remote_status(const Home& home) {
  RemoteStatus status;
  auto settings = load_remote_settings(home);
  // Here a failure to load the settings is reported, unlike in the functions that treat it as no
  // engine.
  if (!settings) return std::unexpected(settings.error());
  status.settings = std::move(*settings);
  if (!status.settings) return status;
  status.running = bridge_running(home);
  // Loaded even when no bridge runs, so it may describe one that has ended; read it together with
  // running.
  status.bridge = load_bridge_state(home);
  // Without an outbox file the counts stay 0, and the database is not opened just to report that.
  if (!path_exists(outbox_path(home))) return status;
  auto db = open_outbox(outbox_path(home));
  if (!db) return std::unexpected(db.error());
  auto counts = outbox_counts(*db);
  if (!counts) return std::unexpected(counts.error());
  status.outgoing_queued = counts->queued;
  status.outgoing_stored = counts->stored;
  status.outgoing_delivered = counts->delivered;
  status.outgoing_undeliverable = counts->undeliverable;
  return status;
}

Result<std::string> check_remote(const Home& home, std::chrono::seconds limit) {
  platform::ChildSetup setup;
  // Captured because the bridge's error text becomes this function's error.
  setup.error_stream = platform::ErrorStream::Capture;
  platform::ChildStops stops;
  stops.limit = limit;
  auto ran = platform::run_child(
      platform::Command::program(platform::path_text_lossy(bridge_program()),
                                 {"--home", platform::path_text_lossy(home.root), "--check"}),
      std::move(setup), stops);
  if (!ran) {
    return std::unexpected(Error{ErrorCode::SpawnFailed,
                                 "cannot start " + platform::path_text_lossy(bridge_program()) +
                                     ": " + ran.error().message()});
  }
  // Tested before the exit code, which says nothing about the settings when the time ran out.
  if (ran->timed_out) {
    return std::unexpected(Error::timeout("the bridge could not reach the engine within " +
                                          std::to_string(limit.count()) + " s"));
  }
  // Success is told on standard output and failure on standard error, so the exit code picks the
  // stream.
  const std::string said(trim_unicode(ran->exit_code == 0 ? ran->out : ran->err));
  if (ran->exit_code != 0) return std::unexpected(Error::failed(said));
  return said;
}

Error serve_remote(const Home& home) {
  // On success this call does not return, so what follows handles failure alone. No --idle-exit is
  // passed, unlike in start_bridge_on_demand.
  auto failed =
      platform::exec_program(bridge_program(), {"--home", platform::path_text_lossy(home.root)});
  return Error{
      ErrorCode::SpawnFailed,
      "cannot start " + platform::path_text_lossy(bridge_program()) + ": " + failed.message()};
}

}  // namespace vyn
