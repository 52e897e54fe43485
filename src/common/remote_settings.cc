/*
 * Keeps the engine's settings, the bridge's state and the mirror of remote agents as JSON files
 * under the home. Each kind has a serialize and a parse function working on text alone, and load
 * and save functions that add the path and the file access. The three differ in how they take bad
 * input: settings are refused whole with an error, a bridge state becomes nothing, and the agent
 * list drops just the entries it cannot use.
 */
#include "common/remote_settings.h"

#include <nlohmann/json.hpp>

#include "common/path_probe.h"
#include "common/shared_file.h"
#include "platform/file_io.h"
#include "platform/file_mode.h"
#include "platform/paths.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t MAX_REMOTE_FILE_BYTES = 4 * 1024 * 1024;

void put_optional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

// False when the key is there with another type than a string.
bool read_optional(const json& object, const char* key, std::optional<std::string>& value) {
  // A missing key and an explicit null both succeed and leave `value` as it was, so the caller
  // must pass it in unset.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  value = it->get<std::string>();
  return true;
}

std::optional<json> parse_object(std::string_view text) {
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, tested
  // below.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The reason for a failed read is dropped here: load_remote_settings reports an error of its own,
// the other loads treat it like a missing file.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = platform::read_regular_file(path, MAX_REMOTE_FILE_BYTES);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The root comes first, then the file's parent, which is the root itself for remote.json and
// `remote` for the others, so a save can be the first thing to need that directory.
Result<void> write_private(const Home& home, const fs::path& path, std::string_view bytes) {
  ensure_root(home);
  if (auto made = platform::create_private_directories(path.parent_path()); made) {
    // A failure to make the directory counts only if none is there afterwards; one that another
    // process made meanwhile serves as well. The message reported is that of the creation, not of
    // this check.
    std::error_code ignored;
    if (!fs::is_directory(path.parent_path(), ignored)) {
      return std::unexpected(Error::io(
          "cannot make " + platform::path_text_lossy(path.parent_path()) + ": " + made.message()));
    }
  }
  return replace_shared_file(path, bytes, platform::LinkAtPath::ReplaceIt);
}

}  // namespace

fs::path remote_settings_path(const Home& home) { return home.root / "remote.json"; }
// Parent of the five paths below: changing it moves the outbox, the lock and the wake file along
// with the two JSON files.
fs::path remote_dir(const Home& home) { return home.root / "remote"; }
fs::path outbox_path(const Home& home) { return remote_dir(home) / "outbox.db"; }
fs::path bridge_lock_path(const Home& home) { return remote_dir(home) / "bridge.lock"; }
fs::path bridge_state_path(const Home& home) { return remote_dir(home) / "bridge.json"; }
fs::path remote_agents_path(const Home& home) { return remote_dir(home) / "agents.json"; }
fs::path bridge_wake_path(const Home& home) { return remote_dir(home) / ".wake"; }

std::string serialize(const RemoteSettings& settings) {
  // These two keys are written even when empty, the four others only when set. Nothing is checked
  // here, and settings need at least one server to be read back.
  json object = {{"servers", settings.servers}, {"machine", settings.machine}};
  put_optional(object, "creds", settings.creds_file);
  put_optional(object, "user", settings.user);
  put_optional(object, "password_file", settings.password_file);
  put_optional(object, "tls_ca", settings.tls_ca);
  return object.dump(2) + "\n";
}

std::optional<RemoteSettings> parse_remote_settings(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  RemoteSettings settings;
  auto servers = object->find("servers");
  if (servers == object->end() || !servers->is_array() || servers->empty()) return std::nullopt;
  for (const auto& server : *servers) {
    // One entry of the wrong type refuses the whole file, so a mistyped server is not silently
    // skipped. The form of the URL is not checked.
    if (!server.is_string()) return std::nullopt;
    settings.servers.push_back(server.get<std::string>());
  }
  auto machine = object->find("machine");
  if (machine == object->end() || !machine->is_string()) return std::nullopt;
  settings.machine = machine->get<std::string>();
  if (!read_optional(*object, "creds", settings.creds_file) ||
      !read_optional(*object, "user", settings.user) ||
      !read_optional(*object, "password_file", settings.password_file) ||
      !read_optional(*object, "tls_ca", settings.tls_ca)) {
    return std::nullopt;
  }
  return settings;
}

Result<std::optional<RemoteSettings>> load_remote_settings(const Home& home) {
  const fs::path path = remote_settings_path(home);
  // Absence has to be settled before reading, since read_small_file gives nothing for a missing
  // and an unreadable file alike. Missing is a success without settings; unreadable is an Io
  // error, so a damaged setup is not taken for none.
  if (!path_exists(path)) return std::optional<RemoteSettings>();
  auto text = read_small_file(path);
  if (!text) {
    return std::unexpected(Error::io("cannot read " + platform::path_text_lossy(path)));
  }
  auto settings = parse_remote_settings(*text);
  if (!settings) {
    return std::unexpected(
        Error::corrupt(platform::path_text_lossy(path) + " is not an engine's settings"));
  }
  return settings;
}

Result<void> save_remote_settings(const Home& home, const RemoteSettings& settings) {
  return write_private(home, remote_settings_path(home), serialize(settings));
}

Result<void> remove_remote_settings(const Home& home) {
  std::error_code ec;
  // For a missing file remove returns false and leaves `ec` clear, so forgetting the engine twice
  // succeeds.
  fs::remove(remote_settings_path(home), ec);
  if (ec) {
    return std::unexpected(Error::io("cannot remove " +
                                     platform::path_text_lossy(remote_settings_path(home)) + ": " +
                                     ec.message()));
  }
  return {};
}

std::string serialize(const BridgeState& state) {
  // With the default handler dump throws on text that is not UTF-8, which an error message may
  // contain; `replace` writes U+FFFD for such bytes instead. The indent of -1 keeps the object on
  // one line.
  return json{{"pid", state.pid},           {"connected", state.connected},
              {"stream", state.stream},     {"error", state.error},
              {"incoming", state.incoming}, {"updated_at", state.updated_at}}
             .dump(-1, ' ', false, json::error_handler_t::replace) +
         "\n";
}

std::optional<BridgeState> parse_bridge_state(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  BridgeState state;
  try {
    // A missing key gives the default, but one of the wrong type, such as a string in `pid`,
    // throws, and the catch then drops the whole state. Null counts as a wrong type here, unlike
    // in read_optional.
    state.pid = object->value("pid", std::uint32_t{0});
    state.connected = object->value("connected", false);
    state.stream = object->value("stream", std::string());
    state.error = object->value("error", std::string());
    state.incoming = object->value("incoming", std::int64_t{0});
    state.updated_at = object->value("updated_at", std::int64_t{0});
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return state;
}

std::optional<BridgeState> load_bridge_state(const Home& home) {
  auto text = read_small_file(bridge_state_path(home));
  if (!text) return std::nullopt;
  return parse_bridge_state(*text);
}

Result<void> save_bridge_state(const Home& home, const BridgeState& state) {
  return write_private(home, bridge_state_path(home), serialize(state));
}

std::string serialize(const std::vector<RemoteAgent>& agents) {
  // Made an array at once so that an empty list is written as `[]`, not `null`.
  json list = json::array();
  for (const auto& agent : agents) {
    list.push_back({{"id", agent.id}, {"machine", agent.machine}, {"online", agent.online}});
  }
  return list.dump() + "\n";
}

std::vector<RemoteAgent> parse_remote_agents(std::string_view text) {
  json list = json::parse(text, nullptr, false);
  std::vector<RemoteAgent> agents;
  // Broken JSON arrives as a discarded value, which is no array either, so this one test covers
  // both.
  if (!list.is_array()) return agents;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto machine = item.find("machine");
    auto online = item.find("online");
    // An entry needs all three keys with the right types. Of one entry holding just an id and one
    // complete entry, the second alone is returned; file order and duplicates are kept.
    if (id == item.end() || !id->is_string() || machine == item.end() || !machine->is_string() ||
        online == item.end() || !online->is_boolean()) {
      continue;
    }
    agents.push_back({id->get<std::string>(), machine->get<std::string>(), online->get<bool>()});
  }
  return agents;
}

std::vector<RemoteAgent> load_remote_agents(const Home& home) {
  auto text = read_small_file(remote_agents_path(home));
  if (!text) return {};
  return parse_remote_agents(*text);
}

Result<void> save_remote_agents(const Home& home, const std::vector<RemoteAgent>& agents) {
  return write_private(home, remote_agents_path(home), serialize(agents));
}

}  // namespace vyn
