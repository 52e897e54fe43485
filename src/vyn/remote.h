// Agents on other machines: what the tool does with an engine the home is configured for
// (common/remote_settings.h), and the bridge that moves messages between the home and it.
//
// The tool's commands never talk to the engine. A send to `ID@MACHINE` commits the message to
// the outbox (common/outbox.h), wakes the bridge and waits about a second for the bridge to
// record the engine's acknowledgement: "sent" then means the engine stored it, and "queued"
// that it waits in the outbox, for the reason given. `vyn-bridge`, a program of its own beside
// `vyn`, runs one per home (held by its lock); the commands that serve an agent start it when
// an engine is configured and none runs. Without an engine, nothing here changes anything,
// and a target with an `@` is a local id as before. Builds without the bridge (Windows)
// refuse every remote target. Caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/home.h"
#include "common/outcomes.h"
#include "common/remote_names.h"
#include "common/remote_settings.h"

namespace vyn {

// Whether this build has the bridge.
bool bridge_built();
// What a build without it says to every remote command and remote target.
inline constexpr std::string_view NO_BRIDGE_HERE =
    "this build of vyn has no bridge to agents on other machines (it is built without the NATS "
    "client)";

// How long a send waits for the bridge to record the engine's acknowledgement.
inline constexpr std::chrono::milliseconds REMOTE_SEND_WAIT{1000};

// The agent on another machine that `target` names: the ID@MACHINE form, when this home has
// an engine configured (or, in a build without the bridge, always, so that it is refused).
std::optional<RemoteAddress> remote_target(const Home& home, std::string_view target);

// Where an engine is configured, `ID@MACHINE` names an agent its bridge brings in, so no
// sender here may take that form: a Usage error for one that does, nothing otherwise.
Result<void> check_local_sender(const Home& home, std::string_view from);

// Sends to an agent on another machine (see above). EmptyMessage for an empty body, a Usage
// error for one too long or for a build without the bridge, the outbox's error when the
// message could not be committed; nothing is stored then.
// `envelope` is what goes with the message (send.h): its key and links travel with it.
struct Envelope;
Result<SendOutcome> send_remote(const Home& home, const RemoteAddress& to, std::string_view from,
                                std::string_view body, const Envelope& envelope);
Result<SendOutcome> send_remote(const Home& home, const RemoteAddress& to, std::string_view from,
                                std::string_view body);

// This machine's host name as a machine name: the first line `hostname` prints, each character
// a machine name cannot hold turned into '-', cut at 64; "machine" when there is none.
std::string default_machine_name();

// Whether a bridge holds the home's bridge lock now.
bool bridge_running(const Home& home);
// `vyn-bridge` beside the running `vyn`.
std::filesystem::path bridge_program();
// How long a bridge started on demand runs on once no agent of the home is online.
inline constexpr std::chrono::seconds BRIDGE_IDLE_EXIT{600};
// Starts the bridge, detached, when an engine is configured and none runs; nothing otherwise.
// What an agent's commands call (listen, mcp, the session-start hook); a failure to start it
// leaves the sends queued, so it is not reported.
void start_bridge_on_demand(const Home& home);

// Adds to `outcome` the agents on other machines that the bridge last saw in the engine's
// presence bucket (online, or offline since), as `ID@MACHINE`; nothing without an engine.
// What list, the MCP server's list and the hooks' context show.
void add_remote_agents(const Home& home, ListOutcome& outcome, bool online_only);

// `vyn remote status`.
struct RemoteStatus {
  std::optional<RemoteSettings> settings;  // nothing: no engine configured
  bool running = false;
  std::optional<BridgeState> bridge;  // what it last wrote about itself
  std::int64_t outgoing_queued = 0;   // waiting for the engine
  std::int64_t outgoing_stored = 0;   // stored by the engine, no receipt yet
  std::int64_t outgoing_delivered = 0;
  std::int64_t outgoing_undeliverable = 0;
};
Result<RemoteStatus> remote_status(const Home& home);

// Runs the bridge once to check the settings: it connects, finds or makes its stream, says
// what it found and ends. Its line on success; the error it gave (Failed) otherwise.
Result<std::string> check_remote(const Home& home, std::chrono::seconds limit);

// Replaces this process with the bridge in the foreground; returns only its failure.
Error serve_remote(const Home& home);

}  // namespace vyn
