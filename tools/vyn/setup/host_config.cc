#include "setup/host_config.h"

#include <algorithm>
#include <cctype>
#include <span>

namespace vyn::cli::setup {
namespace {

namespace fs = std::filesystem;

// One hook command vyn registers: the host's event, the word after `vyn hook`, the host's
// timeout (seconds, Gemini: milliseconds), and Claude Code's background hook that may wake an
// idle agent.
struct HookEntry {
  const char* event;
  const char* verb;
  int timeout;
  bool async_rewake = false;
};

constexpr HookEntry CLAUDE_HOOKS[] = {
    {"SessionStart", "session-start", 10},
    {"UserPromptSubmit", "prompt-submit", 10},
    {"Stop", "stop", 10},
    {"Stop", "idle", 3660, true},
    {"SessionEnd", "session-end", 2},
};
// Codex has no background hook.
constexpr HookEntry CODEX_HOOKS[] = {
    {"SessionStart", "session-start", 10},
    {"UserPromptSubmit", "prompt-submit", 10},
    {"Stop", "stop", 10},
    {"SessionEnd", "session-end", 2},
};
constexpr HookEntry GEMINI_HOOKS[] = {
    {"SessionStart", "session-start", 10000},
    {"BeforeAgent", "prompt-submit", 10000},
    {"AfterAgent", "stop", 10000},
    {"SessionEnd", "session-end", 10000},
};

// Codex's and Gemini CLI's limits on one tool call (60 s and 600 s by default) are raised to
// eleven minutes, for vyn's tools that wait for messages.
constexpr int CODEX_TOOL_TIMEOUT_SECS = 660;
constexpr int GEMINI_TOOL_TIMEOUT_MS = 660000;

Json mcp_server(Host host, const SetupSurroundings& surroundings) {
  Json server;
  if (host == Host::Claude) server["type"] = "stdio";  // the form `claude mcp add` writes
  server["command"] = surroundings.program;
  server["args"] = Json::array({"mcp"});
  if (host == Host::Codex) server["tool_timeout_sec"] = CODEX_TOOL_TIMEOUT_SECS;
  if (host == Host::Gemini) server["timeout"] = GEMINI_TOOL_TIMEOUT_MS;
  // MCP clients pass a server only a few environment variables.
  if (surroundings.dwy_home) server["env"] = Json{{"DWY_HOME", *surroundings.dwy_home}};
  return server;
}

// The words after the program in the hook command of `entry`.
std::vector<std::string> hook_arguments(Host host, const HookEntry& entry,
                                        const std::optional<std::string>& dwy_home) {
  std::vector<std::string> words{"hook", entry.verb};
  if (host != Host::Claude) {  // Claude Code is the hook's default host
    words.push_back("--host");
    words.emplace_back(host_name(host));
  }
  if (dwy_home) {  // the hooks act in the home the server is given
    words.push_back("--home");
    words.push_back(*dwy_home);
  }
  return words;
}

// Claude Code runs a hook's `args` without a shell. Codex ignores `args` and runs `command`
// alone through its shell, and Gemini CLI has no `args`: both get one command line.
Json hook_command(Host host, const HookEntry& entry, const SetupSurroundings& s) {
  Json hook{{"type", "command"}};
  const auto words = hook_arguments(host, entry, s.dwy_home);
  if (host == Host::Claude) {
    hook["command"] = s.program;
    hook["args"] = words;
  } else {
    std::string line = hook_shell_program(s.program);
    for (const auto& word : words) line += " " + hook_shell_argument(word);
    hook["command"] = line;
  }
  if (entry.async_rewake) hook["asyncRewake"] = true;
  hook["timeout"] = entry.timeout;
  return hook;
}

template <std::size_t N>
std::vector<std::pair<std::string, Json>> hook_groups(Host host, const HookEntry (&entries)[N],
                                                      const SetupSurroundings& s) {
  std::vector<std::pair<std::string, Json>> groups;
  for (const HookEntry& entry : entries) {
    if (groups.empty() || groups.back().first != entry.event) {
      groups.emplace_back(entry.event, Json::array());
    }
    groups.back().second.push_back(hook_command(host, entry, s));
  }
  return groups;
}

std::vector<std::pair<std::string, Json>> vyn_hooks(Host host, const SetupSurroundings& s) {
  switch (host) {
    case Host::Claude: return hook_groups(host, CLAUDE_HOOKS, s);
    case Host::Codex: return hook_groups(host, CODEX_HOOKS, s);
    case Host::Gemini: return hook_groups(host, GEMINI_HOOKS, s);
  }
  return {};
}

// Where the host's files lie: the working directory for a project, `~` (or $CODEX_HOME) for
// the user. Nothing when the user's directory is needed and unknown.
std::optional<fs::path> base_directory(Host host, Scope scope, const SetupSurroundings& s) {
  if (scope == Scope::Project) return fs::path();
  if (host == Host::Codex && s.codex_home) return *s.codex_home;
  return s.user_home;
}

std::vector<ConfigFile> files_of(Host host, Scope scope, const fs::path& base,
                                 const SetupSurroundings& s) {
  const bool project = scope == Scope::Project;
  switch (host) {
    case Host::Claude:
      return {
          {base / (project ? ".mcp.json" : ".claude.json"), Format::Json, mcp_server(host, s), {}},
          {base / ".claude" / "settings.json", Format::Json, std::nullopt, vyn_hooks(host, s)},
      };
    case Host::Codex: {
      const bool in_codex_home = !project && s.codex_home;
      fs::path dir = in_codex_home ? base : base / ".codex";
      return {{dir / "config.toml", Format::Toml, mcp_server(host, s), vyn_hooks(host, s)}};
    }
    case Host::Gemini:
      return {{base / ".gemini" / "settings.json", Format::Json, mcp_server(host, s),
               vyn_hooks(host, s), true}};
  }
  return {};
}

// The last part of a path written with either separator, in ASCII lower case.
std::string file_name_lower(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

bool is_vyn_program(std::string_view program) {
  const std::string name = file_name_lower(program);
  return name == "vyn" || name == "vyn.exe";
}

constexpr std::string_view HOOK_VERBS[] = {"session-start", "prompt-submit", "stop", "idle",
                                           "session-end"};

// Whether `words` are what vyn writes after its program: `hook EVENT`, then `--host HOST`
// and `--home DIR`, each at most once, and nothing else.
bool are_vyn_hook_words(std::span<const std::string> words) {
  if (words.size() < 2 || words[0] != "hook") return false;
  if (std::find(std::begin(HOOK_VERBS), std::end(HOOK_VERBS), words[1]) == std::end(HOOK_VERBS)) {
    return false;
  }
  bool host = false;
  bool home = false;
  for (std::size_t i = 2; i < words.size(); i += 2) {
    if (i + 1 == words.size()) return false;
    bool& seen = words[i] == "--host" ? host : home;
    if ((words[i] != "--host" && words[i] != "--home") || seen) return false;
    seen = true;
  }
  return true;
}

// More words than any hook vyn writes, so that a longer line is seen to be longer.
constexpr std::size_t MOST_HOOK_WORDS = 8;

}  // namespace

std::optional<Host> host_named(std::string_view name) {
  if (name == "claude") return Host::Claude;
  if (name == "codex") return Host::Codex;
  if (name == "gemini") return Host::Gemini;
  return std::nullopt;
}

std::string_view host_name(Host host) { return HOST_NAMES[static_cast<std::size_t>(host)]; }

std::string_view scope_name(Scope scope) { return scope == Scope::Project ? "project" : "user"; }

std::string_view servers_key(Format format) {
  return format == Format::Json ? "mcpServers" : "mcp_servers";
}

Result<std::vector<ConfigFile>> host_config(Host host, Scope scope,
                                            const SetupSurroundings& surroundings) {
  auto base = base_directory(host, scope, surroundings);
  if (!base) {
    return std::unexpected(
        Error::usage("cannot find the user's files: " + surroundings.no_user_home));
  }
  return files_of(host, scope, *base, surroundings);
}

bool is_vyn_hook(std::string_view command, const std::optional<std::vector<std::string>>& args) {
  if (args) return is_vyn_program(command) && are_vyn_hook_words(*args);
  auto words = hook_shell_words(command, MOST_HOOK_WORDS);
  return !words.empty() && is_vyn_program(words[0]) &&
         are_vyn_hook_words(std::span<const std::string>(words).subspan(1));
}

bool has_vyn_hooks_under(const ConfigFile& file, std::string_view event) {
  return std::any_of(file.hooks.begin(), file.hooks.end(),
                     [&](const auto& group) { return group.first == event; });
}

std::size_t new_group_place(const OldHookPlaces& places, std::string_view event,
                            std::size_t count) {
  std::optional<std::size_t> place;
  for (const auto& [name, at] : places) {
    if (name == event) place = at;
  }
  return std::min(place.value_or(count), count);
}

}  // namespace vyn::cli::setup
