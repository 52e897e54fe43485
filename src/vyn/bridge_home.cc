/*
 * Ties one bridge process to a home and puts messages from the engine into local spools. A claim
 * goes in a fixed order: settings, remote directory, lock, then watch, and the object it returns
 * keeps the last two for its waits. The bridge's own records are written at best effort, with save
 * errors dropped. Storing an arrival and opening an outbox need only the Home, not a claimed
 * object.
 */
#include "vyn/bridge_home.h"

#include "common/path_probe.h"
#include "common/spool.h"
#include "platform/dir_watch.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/file_mode.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "vyn/agent_id.h"
#include "vyn/list.h"

namespace vyn {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the watch closes before the lock is released to
// another bridge.
struct BridgeHome::Held {
  platform::FileLock lock;
  platform::DirectoryWatch watch;
};

BridgeHome::BridgeHome(Home home, RemoteSettings settings, std::unique_ptr<Held> held)
    : home_(std::move(home)), settings_(std::move(settings)), held_(std::move(held)) {}
// Defaulted here because destroying the unique_ptr needs Held to be a complete type, which it is
// only in this file.
BridgeHome::BridgeHome(BridgeHome&&) noexcept = default;
BridgeHome& BridgeHome::operator=(BridgeHome&&) noexcept = default;
BridgeHome::~BridgeHome() = default;

Result<std::optional<BridgeHome>> BridgeHome::claim(const Home& home) {
  auto settings = load_remote_settings(home);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return std::unexpected(Error::usage("no engine is configured for this home"));
  ensure_root(home);
  const fs::path dir = remote_dir(home);
  // A creation error counts only if the directory is still absent afterwards.
  if (auto made = platform::create_private_directories(dir); made && !path_exists(dir)) {
    return std::unexpected(
        Error::io("cannot make " + platform::path_text_lossy(dir) + ": " + made.message()));
  }
  // A zero wait makes a second bridge learn at once that the lock is taken.
  auto lock = platform::FileLock::acquire(bridge_lock_path(home), std::chrono::milliseconds(0));
  if (!lock) {
    return std::unexpected(Error::io("cannot lock " +
                                     platform::path_text_lossy(bridge_lock_path(home)) + ": " +
                                     lock.error().message()));
  }
  // Held elsewhere is a normal answer, an empty optional, unlike the error above for a lock that
  // failed.
  if (!*lock) return std::optional<BridgeHome>();
  (void)(*lock)->write_content(std::to_string(platform::current_pid()));
  // Its own records change as it writes them; a send's commit or wake-up is what it waits for.
  auto watch = platform::DirectoryWatch::open(dir, {"bridge.lock", "bridge.json", "agents.json"});
  auto held = std::make_unique<Held>(Held{std::move(**lock), std::move(watch)});
  return std::optional<BridgeHome>(BridgeHome(home, std::move(**settings), std::move(held)));
}

bool BridgeHome::wait_for_work(std::chrono::milliseconds limit) { return held_->watch.wait(limit); }

void BridgeHome::wake() { held_->watch.wake(); }

bool BridgeHome::still_configured() const { return path_exists(remote_settings_path(home_)); }

std::vector<std::string> BridgeHome::online_agents() const {
  std::vector<std::string> ids;
  for (const auto& info : list_result(home_, true, false, false).online) ids.push_back(info.id);
  return ids;
}

void BridgeHome::write_state(BridgeState state) const {
  state.pid = platform::current_pid();
  // A clock that cannot be read leaves the time at 0 and the state is still written.
  state.updated_at = now_secs().value_or(0);
  (void)save_bridge_state(home_, state);
}

void BridgeHome::write_remote_agents(const std::vector<RemoteAgent>& agents) const {
  (void)save_remote_agents(home_, agents);
}

Result<Connection> open_bridge_outbox(const Home& home) { return open_outbox(outbox_path(home)); }

Result<Arrival> store_arrival(const Home& home, const MessageRoute& route,
                              const OwnedOutgoing& message) {
  // An empty sender id passes and is stored as an empty sender, with no machine added.
  if (!route.from_id.empty() && !is_valid_sender_id(route.from_id)) return Arrival::BadSender;
  auto perch = perch_for_stores(home, route.to_id);
  // An invalid recipient id or a linked perch also ends as NoPerch, not as an error.
  if (!perch || !path_exists(perch->dir)) return Arrival::NoPerch;
  // For example, `web-6719` from machine `desk` becomes `web-6719@desk`.
  const std::string from =
      route.from_id.empty() ? std::string() : route.from_id + "@" + route.from_machine;
  OutgoingMessage outgoing = message.view();
  outgoing.from = from;
  auto stored = store_message_at(perch->dir, outgoing);
  if (!stored) {
    // A spool that answers Closed counts as no perch; other store failures go back as errors.
    if (stored.error().is(ErrorCode::Closed)) return Arrival::NoPerch;
    return std::unexpected(stored.error());
  }
  return stored->already_stored ? Arrival::AlreadyStored : Arrival::Stored;
}

std::optional<std::string> bridge_crash_point() {
  return platform::get_env_non_empty("VYN_BRIDGE_CRASH_AT");
}

}  // namespace vyn
