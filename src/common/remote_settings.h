// The engine a home sends through to agents on other machines: `remote.json` beside the
// home's settings.json, written by `vyn remote add` and read by the bridge and by the
// commands that need to know whether an engine is configured. No file: no engine, and every
// path stays on this machine.
//
// The file names where the secrets are (a credentials file, a password file), never the
// secrets themselves; the bridge reads them when it connects. It is written whole (replaced,
// 0600) and read all or nothing. The bridge's own files lie in `<home>/remote/`: its outbox
// (common/outbox.h), its lock, what it last said about itself (`bridge.json`) and the mirror
// of the agents online on other machines (`agents.json`). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/home.h"

namespace vyn {

struct RemoteSettings {
  std::vector<std::string> servers;  // nats://host:port URLs, one or more
  std::optional<std::string> creds_file;
  std::optional<std::string> user;
  std::optional<std::string> password_file;
  std::optional<std::string> tls_ca;
  std::string machine;  // this machine's name on the engine
};

std::filesystem::path remote_settings_path(const Home& home);
std::filesystem::path remote_dir(const Home& home);
std::filesystem::path outbox_path(const Home& home);
std::filesystem::path bridge_lock_path(const Home& home);
std::filesystem::path bridge_state_path(const Home& home);
std::filesystem::path remote_agents_path(const Home& home);
// The file a send touches to wake the bridge, which watches the remote directory.
std::filesystem::path bridge_wake_path(const Home& home);

// The settings, nothing when no engine is configured; Corrupt for a file that cannot be read
// as settings.
Result<std::optional<RemoteSettings>> load_remote_settings(const Home& home);
// Writes them whole (0600), creating the home when missing.
Result<void> save_remote_settings(const Home& home, const RemoteSettings& settings);
// Forgets the engine: removes the file. The outbox stays, with what it still holds.
Result<void> remove_remote_settings(const Home& home);

std::string serialize(const RemoteSettings& settings);
std::optional<RemoteSettings> parse_remote_settings(std::string_view text);

// What the bridge last said about itself, rewritten at each change.
struct BridgeState {
  std::uint32_t pid = 0;
  bool connected = false;
  std::string stream;         // "VYN (file, replicas 1)"; empty until it was found or made
  std::string error;          // the last failure to connect or to set up, empty when none
  std::int64_t incoming = 0;  // messages for this machine the engine still holds
  std::int64_t updated_at = 0;
};
std::string serialize(const BridgeState& state);
std::optional<BridgeState> parse_bridge_state(std::string_view text);
std::optional<BridgeState> load_bridge_state(const Home& home);
Result<void> save_bridge_state(const Home& home, const BridgeState& state);

// An agent on another machine as the bridge last saw it in the presence bucket.
struct RemoteAgent {
  std::string id;
  std::string machine;
  bool online = false;
};
std::string serialize(const std::vector<RemoteAgent>& agents);
std::vector<RemoteAgent> parse_remote_agents(std::string_view text);
// The mirror the bridge writes; empty when there is none or it cannot be read.
std::vector<RemoteAgent> load_remote_agents(const Home& home);
Result<void> save_remote_agents(const Home& home, const std::vector<RemoteAgent>& agents);

}  // namespace vyn
