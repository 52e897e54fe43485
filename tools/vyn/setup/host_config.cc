#include "setup/host_config.h"

#include <algorithm>
#include <cctype>
#include <span>

namespace vyn::cli::setup {
namespace {

namespace fs = std::filesystem;

Json mcp_server(const HostRow& row, const SetupSurroundings& surroundings) {
  Json server;
  if (!row.server_type.empty()) server["type"] = row.server_type;
  server["command"] = surroundings.program;
  server["args"] = Json::array({"mcp"});
  if (!row.tool_timeout_key.empty()) server[row.tool_timeout_key] = row.tool_timeout;
  // MCP clients pass a server only a few environment variables.
  if (surroundings.dwy_home) server["env"] = Json{{"DWY_HOME", *surroundings.dwy_home}};
  return server;
}

// The words after the program in the hook command of `entry`.
std::vector<std::string> hook_arguments(const HostRow& row, const HostHook& entry,
                                        const std::optional<std::string>& dwy_home) {
  std::vector<std::string> words{"hook", std::string(hook_event_name(entry.event))};
  if (row.host != DEFAULT_HOOK_HOST) {
    words.push_back("--host");
    words.emplace_back(row.name);
  }
  if (dwy_home) {  // the hooks act in the home the server is given
    words.push_back("--home");
    words.push_back(*dwy_home);
  }
  return words;
}

// Claude Code runs a hook's `args` without a shell. Codex ignores `args` and runs `command`
// alone through its shell, and Gemini CLI has no `args`: both get one command line.
Json hook_command(const HostRow& row, const HostHook& entry, const SetupSurroundings& s) {
  Json hook{{"type", "command"}};
  const auto words = hook_arguments(row, entry, s.dwy_home);
  if (row.hook_takes_args) {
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

std::vector<std::pair<std::string, Json>> vyn_hooks(const HostRow& row,
                                                    const SetupSurroundings& s) {
  std::vector<std::pair<std::string, Json>> groups;
  for (const HostHook& entry : row.hooks) {
    if (groups.empty() || groups.back().first != entry.host_event) {
      groups.emplace_back(entry.host_event, Json::array());
    }
    groups.back().second.push_back(hook_command(row, entry, s));
  }
  return groups;
}

// Where the host's files lie: the working directory for a project, `~` (or $CODEX_HOME) for
// the user. Nothing when the user's directory is needed and unknown.
std::optional<fs::path> base_directory(const HostRow& row, Scope scope,
                                       const SetupSurroundings& s) {
  if (scope == Scope::Project) return fs::path();
  if (row.user_files_in_codex_home && s.codex_home) return *s.codex_home;
  return s.user_home;
}

// A path of the table, '/'-separated, under `base`.
fs::path under(const fs::path& base, std::string_view path) {
  return base / fs::path(std::u8string(path.begin(), path.end())).make_preferred();
}

// Where one of the host's files lies in `scope`: in $CODEX_HOME, the user's files of
// `~/.codex` without that directory.
fs::path file_path(const HostRow& row, const HostFile& file, Scope scope, const fs::path& base,
                   const SetupSurroundings& s) {
  if (scope == Scope::Project) return under(base, file.project_path);
  constexpr std::string_view CODEX_DIR = ".codex/";
  if (row.user_files_in_codex_home && s.codex_home && file.user_path.starts_with(CODEX_DIR)) {
    return under(base, file.user_path.substr(CODEX_DIR.size()));
  }
  return under(base, file.user_path);
}

std::vector<ConfigFile> files_of(const HostRow& row, Scope scope, const fs::path& base,
                                 const SetupSurroundings& s) {
  std::vector<ConfigFile> files;
  for (const HostFile& file : row.files) {
    files.push_back(
        {file_path(row, file, scope, base, s), file.format,
         file.holds_server ? std::optional<Json>(mcp_server(row, s)) : std::nullopt,
         file.holds_hooks ? vyn_hooks(row, s) : std::vector<std::pair<std::string, Json>>(),
         file.comments_allowed});
  }
  return files;
}

// The last part of a path written with either separator, in ASCII lower case.
std::string file_name_lower(std::string_view path) {
  // Both separators count on every platform, so "C:\bin\Vyn.EXE" gives "vyn.exe". The lambda takes
  // unsigned char because tolower is undefined for negative values.
  auto slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// The whole name must match, so "vyn-old" is not taken for vyn, while the directory and the letter
// case do not matter.
bool is_vyn_program(std::string_view program) {
  const std::string name = file_name_lower(program);
  return name == "vyn" || name == "vyn.exe";
}

// Whether `words` are what vyn writes after its program: `hook EVENT`, then `--host HOST`
// and `--home DIR`, each at most once, and nothing else.
bool are_vyn_hook_words(std::span<const std::string> words) {
  if (words.size() < 2 || words[0] != "hook") return false;
  if (!hook_event_named(words[1])) return false;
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

std::string_view scope_name(Scope scope) { return scope == Scope::Project ? "project" : "user"; }

std::string_view servers_key(Format format) {
  return format == Format::Json ? "mcpServers" : "mcp_servers";
}

Result<std::vector<ConfigFile>> host_config(Host host, Scope scope,
                                            const SetupSurroundings& surroundings) {
  const HostRow& row = host_row(host);
  auto base = base_directory(row, scope, surroundings);
  if (!base) {
    return std::unexpected(
        Error::usage("cannot find the user's files: " + surroundings.no_user_home));
  }
  return files_of(row, scope, *base, surroundings);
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
  // An optional keeps place 0 apart from no place at all. When an event occurs more than once, the
  // last place wins.
  std::optional<std::size_t> place;
  for (const auto& [name, at] : places) {
    if (name == event) place = at;
  }
  // Without an old place the group goes to the end. The minimum guards against a list that has
  // become shorter since: an old place of 3 in a list of 2 gives 2.
  return std::min(place.value_or(count), count);
}

}  // namespace vyn::cli::setup
