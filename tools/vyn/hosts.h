// The coding-agent hosts vyn registers with, one row each: the name the tool gives the host,
// the host's hook events and the `vyn hook` event that runs at each, the word its stop hook
// answers with, its configuration files in each scope, and what the person does after setup.
// Setup (setup/, commands/setup.cc), the hooks (hooks/, commands/hook.cc), the help and the
// completions all read this table; no other list of hosts is kept. Pure; any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::cli {

enum class Host { Claude, Codex, Gemini };

// The events of `vyn hook EVENT`, and their names (HOOK_EVENTS, in the order of the enum and
// of the hook's help).
enum class HookEvent { SessionStart, PromptSubmit, Stop, Idle, SessionEnd };
inline constexpr std::array<std::string_view, 5> HOOK_EVENTS{"session-start", "prompt-submit",
                                                             "stop", "idle", "session-end"};

std::string_view hook_event_name(HookEvent event);
std::optional<HookEvent> hook_event_named(std::string_view name);

// One hook command vyn registers with a host: the host's event, the `vyn hook` event it runs,
// the host's timeout for it (in the host's unit), and whether it is the background hook that
// may wake an idle agent (Claude Code's `asyncRewake`).
struct HostHook {
  std::string_view host_event;
  HookEvent event;
  int timeout;
  bool async_rewake = false;
};

enum class ConfigFormat { Json, Toml };

// One of a host's configuration files: its path under the project's directory and under the
// user's (`~`), and the part of vyn's entries it holds.
struct HostFile {
  std::string_view project_path;
  std::string_view user_path;
  ConfigFormat format;
  bool holds_server;
  bool holds_hooks;
  bool comments_allowed = false;  // the host reads comments in this JSON file
};

struct HostRow {
  Host host;
  std::string_view name;   // as `vyn setup HOST` and `vyn hook --host HOST` spell it
  std::string_view title;  // as its users know it: "Claude Code"
  std::span<const HostHook> hooks;
  // What the stop hook's "decision" says to keep the agent going.
  std::string_view keep_going_decision;
  std::span<const HostFile> files;
  // CODEX_HOME, when set, holds the user's files that `~/.codex` holds otherwise.
  bool user_files_in_codex_home = false;
  // The host runs a hook's program with its `args`, without a shell; otherwise it runs one
  // command line through its hook shell.
  bool hook_takes_args = false;
  // The host runs a hook once for each scope that registers it.
  bool runs_hooks_of_each_scope = false;
  // The variable that names the file of `export` lines the agent's shell commands start
  // with; empty when the host has none.
  std::string_view shell_env_file = {};
  // vyn's MCP server entry: its "type" (empty: none), and the key and value of the host's
  // limit on one tool call (empty key: the host's default).
  std::string_view server_type = {};
  std::string_view tool_timeout_key = {};
  int tool_timeout = 0;
  // What the person does after setup wrote vyn's entries, per scope (empty entries unused).
  std::array<std::string_view, 2> project_steps;
  std::array<std::string_view, 2> user_steps;
};

// The hook's host when `vyn hook` is given none.
inline constexpr Host DEFAULT_HOOK_HOST = Host::Claude;

std::span<const HostRow> hosts();
const HostRow& host_row(Host host);
std::optional<Host> host_named(std::string_view name);
std::string_view host_name(Host host);
std::vector<std::string> host_names();

// The hosts' names as prose: "claude, codex or gemini", the default hook host marked
// "claude (default), codex or gemini" when `mark_default`.
std::string host_names_in_words(bool mark_default = false);
// The hook's events as prose: "session-start, prompt-submit, stop, idle (in the background)
// or session-end".
std::string hook_events_in_words();

// The host's event at which it runs `vyn hook EVENT`; empty when it runs none.
std::string_view host_event(const HostRow& row, HookEvent event);

}  // namespace vyn::cli
