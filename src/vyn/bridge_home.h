// The bridge's side of the home: what `vyn-bridge` does with the local stores while it moves
// messages between them and the engine. The engine's client lives in the bridge program; this
// is everything it needs of the home, so that it touches the stores only through their
// modules.
//
// A BridgeHome holds the home's bridge lock for as long as it lives (one bridge per home), a
// watch on the remote directory that a send's wake-up (or its outbox commit) ends, and the
// records the bridge writes about itself. It belongs to the thread that claimed it; each
// thread of the bridge opens outbox connections of its own (open_bridge_outbox).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"
#include "common/error.h"
#include "common/home.h"
#include "common/outbox.h"
#include "common/remote_names.h"
#include "common/remote_settings.h"

namespace vyn {

// What storing a message that came from the engine did.
enum class Arrival {
  Stored,         // committed to the recipient's spool now
  AlreadyStored,  // its key was there: an earlier delivery stored it
  NoPerch,        // the recipient has no perch on this machine: nothing stored
  BadSender,      // the sender named in the subject is no sender id: nothing stored
};

class BridgeHome {
 public:
  // Takes the home's bridge lock and reads the settings. Nothing when another bridge holds the
  // lock; the error when no engine is configured or the lock cannot be taken.
  static Result<std::optional<BridgeHome>> claim(const Home& home);

  BridgeHome(BridgeHome&&) noexcept;
  BridgeHome& operator=(BridgeHome&&) noexcept;
  ~BridgeHome();

  const Home& home() const { return home_; }
  const RemoteSettings& settings() const { return settings_; }

  // Waits up to `limit` for a send's wake-up (or any change in the remote directory); true
  // when one came.
  bool wait_for_work(std::chrono::milliseconds limit);
  // Ends the current or next wait at once; any thread.
  void wake();

  // Whether the home still has its engine configured (`vyn remote remove` takes it away, and
  // the bridge then ends).
  bool still_configured() const;

  // The agents of this home that are online now (list's rule).
  std::vector<std::string> online_agents() const;

  // Rewrites what `vyn remote status` shows of the bridge (its pid is filled in).
  void write_state(BridgeState state) const;
  // Rewrites the mirror of the agents on other machines that `list` shows.
  void write_remote_agents(const std::vector<RemoteAgent>& agents) const;

 private:
  struct Held;
  BridgeHome(Home home, RemoteSettings settings, std::unique_ptr<Held> held);
  Home home_;
  RemoteSettings settings_;
  std::unique_ptr<Held> held_;
};

// An outbox connection of the calling thread's own.
Result<Connection> open_bridge_outbox(const Home& home);

// Stores a message that came from the engine into the recipient's spool, with its key (each
// key once), its sender shown as `ID@MACHINE` from the route, which the engine's permissions
// vouch for, never from the payload.
Result<Arrival> store_arrival(const Home& home, const MessageRoute& route,
                              const OwnedOutgoing& message);

// Test-only: the moment VYN_BRIDGE_CRASH_AT names, at which the bridge ends at once as a
// kill -9 would (tools/bridge/bridge.h lists them); nothing when it names none.
std::optional<std::string> bridge_crash_point();

}  // namespace vyn
