// Where each coding-agent host keeps the configuration that registers vyn, and what vyn's
// entries there are: its MCP server (`vyn mcp`) and its hook commands (`vyn hook EVENT`), in
// each host's own shape: Claude Code's hooks as a program with an argument list, Codex's and
// Gemini CLI's as one command line for the hook shell. Also how an entry is known as vyn's:
// the server by its name, "vyn"; a hook by what vyn writes (is_vyn_hook). When DWY_HOME is
// set, the server's `env` and every hook's `--home` name that home, so that both act in it.
//
// The files are the hosts table's (hosts.h). The entries are given as JSON values; a TOML file
// takes them converted. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "hosts.h"
#include "vyn/setup_surroundings.h"

namespace vyn::cli::setup {

using Json = nlohmann::ordered_json;

enum class Scope { Project, User };
using Format = ConfigFormat;

std::string_view scope_name(Scope scope);

// One configuration file and the part of vyn's entries it holds.
struct ConfigFile {
  std::filesystem::path path;  // relative to the working directory for a project's file
  Format format;
  // vyn's MCP server entry, the value of mcpServers.vyn (TOML: [mcp_servers.vyn]); nothing when
  // this file holds no server.
  std::optional<Json> server;
  // vyn's hooks, event by event, each the array of hooks of vyn's own matcher group; empty when
  // this file holds no hooks.
  std::vector<std::pair<std::string, Json>> hooks;
  // Whether the host reads comments in this JSON file (Gemini CLI's settings).
  bool comments_allowed = false;
};

// Whether `file` puts a hook group of vyn's under `event`.
bool has_vyn_hooks_under(const ConfigFile& file, std::string_view event);

// Where vyn's old hook group stood in each event, as taking vyn's old hooks out found it
// (nothing for an event that had none).
using OldHookPlaces = std::vector<std::pair<std::string, std::optional<std::size_t>>>;
// Where vyn's new group goes among the `count` groups of `event`: where its old one stood,
// else last.
std::size_t new_group_place(const OldHookPlaces& places, std::string_view event, std::size_t count);

// The key of the MCP servers' table in a file of `format`: "mcpServers" or "mcp_servers".
std::string_view servers_key(Format format);

// The files that register vyn with `host` in `scope`, with vyn's entries for the program and
// DWY_HOME in `surroundings`. Usage error for the user's files when `~` is unknown.
Result<std::vector<ConfigFile>> host_config(Host host, Scope scope,
                                            const SetupSurroundings& surroundings);

// Whether a hook entry is one of vyn's: a vyn executable (named vyn or vyn.exe, in any
// directory) running `hook EVENT` for one of vyn's events, with at most `--host HOST` and
// `--home DIR` after it, as vyn writes them. With `args` (every element a text) `command` is
// the program; without it `command` is a hook shell's command line. An entry the user made
// (`vyn hook idle --timeout 60`, a line with more after it) is not vyn's.
bool is_vyn_hook(std::string_view command, const std::optional<std::vector<std::string>>& args);

// The name of vyn's own MCP server entry; setup touches no other.
inline constexpr std::string_view SERVER_NAME = "vyn";

}  // namespace vyn::cli::setup
