/*
 * Keeps a fixed table with one row for each coding-agent host and answers lookups against it. The
 * hook and file arrays come first because the rows only hold spans over them. Callers go from a
 * name to a Host, from a Host to its row, and from a row and a HookEvent to the host's own event
 * name. The prose helpers build their lists from the same rows and from HOOK_EVENTS, so a new row
 * or event shows up in them without another edit. Nothing here changes at run time.
 */
#include "hosts.h"

#include <algorithm>

namespace vyn::cli {
namespace {

// "Stop" is registered twice: once to hand over pending messages at once, once as the background
// waiter. The waiter's 3660 s is a minute more than the default idle_limit of 3600 s in
// HookOptions, so by default the wait ends by itself before the host's timeout.
constexpr HostHook CLAUDE_HOOKS[] = {
    {"SessionStart", HookEvent::SessionStart, 10},
    {"UserPromptSubmit", HookEvent::PromptSubmit, 10},
    {"Stop", HookEvent::Stop, 10},
    {"Stop", HookEvent::Idle, 3660, true},
    {"SessionEnd", HookEvent::SessionEnd, 2},
};
// Codex has no background hook.
constexpr HostHook CODEX_HOOKS[] = {
    {"SessionStart", HookEvent::SessionStart, 10},
    {"UserPromptSubmit", HookEvent::PromptSubmit, 10},
    {"Stop", HookEvent::Stop, 10},
    {"SessionEnd", HookEvent::SessionEnd, 2},
};
// Gemini CLI's timeouts are in milliseconds.
constexpr HostHook GEMINI_HOOKS[] = {
    {"SessionStart", HookEvent::SessionStart, 10000},
    {"BeforeAgent", HookEvent::PromptSubmit, 10000},
    {"AfterAgent", HookEvent::Stop, 10000},
    {"SessionEnd", HookEvent::SessionEnd, 10000},
};

// The two flags after the format are holds_server and holds_hooks: here the server entry and the
// hooks live in separate files, and the server's file has a different path in the user's scope.
constexpr HostFile CLAUDE_FILES[] = {
    {".mcp.json", ".claude.json", ConfigFormat::Json, true, false},
    {".claude/settings.json", ".claude/settings.json", ConfigFormat::Json, false, true},
};
// One file carries both the server entry and the hooks.
constexpr HostFile CODEX_FILES[] = {
    {".codex/config.toml", ".codex/config.toml", ConfigFormat::Toml, true, true},
};
// The third flag sets comments_allowed, which the other hosts' files leave false.
constexpr HostFile GEMINI_FILES[] = {
    {".gemini/settings.json", ".gemini/settings.json", ConfigFormat::Json, true, true, true},
};

// Codex's and Gemini CLI's limits on one tool call (60 s and 600 s by default) are raised to
// eleven minutes, for vyn's tools that wait for messages.
const HostRow HOSTS[] = {
    {
        .host = Host::Claude,
        .name = "claude",
        .title = "Claude Code",
        .hooks = CLAUDE_HOOKS,
        .keep_going_decision = "block",
        .files = CLAUDE_FILES,
        .hook_takes_args = true,
        .shell_env_file = "CLAUDE_ENV_FILE",
        .server_type = "stdio",  // the form `claude mcp add` writes
        .project_steps = {"restart Claude Code in this project; approve the vyn server when asked "
                          "(/mcp shows it as \"Pending approval\" until then)"},
        .user_steps = {"restart Claude Code; vyn's server and hooks then run in every project"},
    },
    {
        .host = Host::Codex,
        .name = "codex",
        .title = "Codex",
        .hooks = CODEX_HOOKS,
        .keep_going_decision = "block",
        .files = CODEX_FILES,
        .user_files_in_codex_home = true,
        .runs_hooks_of_each_scope = true,
        .tool_timeout_key = "tool_timeout_sec",
        .tool_timeout = 660,
        .project_steps = {"trust this project in Codex: it ignores .codex/config.toml until then",
                          "restart Codex; approve vyn's hooks with /hooks in Codex: it runs none "
                          "until you do"},
        .user_steps = {"restart Codex; approve vyn's hooks with /hooks in Codex: it runs none "
                       "until you do"},
    },
    {
        .host = Host::Gemini,
        .name = "gemini",
        .title = "Gemini CLI",
        .hooks = GEMINI_HOOKS,
        .keep_going_decision = "deny",
        .files = GEMINI_FILES,
        .tool_timeout_key = "timeout",
        .tool_timeout = 660000,
        .project_steps = {"restart Gemini CLI; trust the folder you work in when asked: in an "
                          "untrusted folder it disables every MCP server, your own ones too"},
        .user_steps = {"restart Gemini CLI; trust the folder you work in when asked: in an "
                       "untrusted folder it disables every MCP server, your own ones too"},
    },
};

// "a, b or c".
std::string in_words(const std::vector<std::string>& items) {
  std::string words;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item gets " or " and those between get a comma: three items give "a, b or c", two
    // give "a or b", and one stands alone.
    if (i > 0) words += i + 1 == items.size() ? " or " : ", ";
    words += items[i];
  }
  return words;
}

}  // namespace

std::span<const HostRow> hosts() { return HOSTS; }

const HostRow& host_row(Host host) {
  const auto* row = std::find_if(std::begin(HOSTS), std::end(HOSTS),
                                 [&](const HostRow& candidate) { return candidate.host == host; });
  // A value without a row falls back to the first one, so callers can use the reference unchecked;
  // the order of HOSTS therefore matters.
  return row == std::end(HOSTS) ? HOSTS[0] : *row;
}

std::optional<Host> host_named(std::string_view name) {
  for (const HostRow& row : HOSTS) {
    // The match is exact, so "Claude" does not find "claude".
    if (row.name == name) return row.host;
  }
  return std::nullopt;
}

std::string_view host_name(Host host) { return host_row(host).name; }

std::vector<std::string> host_names() {
  std::vector<std::string> names;
  for (const HostRow& row : HOSTS) names.emplace_back(row.name);
  return names;
}

std::string host_names_in_words(bool mark_default) {
  std::vector<std::string> names;
  for (const HostRow& row : HOSTS) {
    names.emplace_back(row.name);
    if (mark_default && row.host == DEFAULT_HOOK_HOST) names.back() += " (default)";
  }
  return in_words(names);
}

std::string hook_events_in_words() {
  std::vector<std::string> events;
  for (std::string_view event : HOOK_EVENTS) {
    events.emplace_back(event);
    // An optional compares equal to a plain value only when it holds that value.
    if (hook_event_named(event) == HookEvent::Idle) events.back() += " (in the background)";
  }
  return in_words(events);
}

std::string_view hook_event_name(HookEvent event) {
  // The enum value is the index, so HookEvent and HOOK_EVENTS must keep the same order; the index
  // is not checked.
  return HOOK_EVENTS[static_cast<std::size_t>(event)];
}

std::optional<HookEvent> hook_event_named(std::string_view name) {
  for (std::size_t i = 0; i < HOOK_EVENTS.size(); ++i) {
    if (HOOK_EVENTS[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

std::string_view host_event(const HostRow& row, HookEvent event) {
  for (const HostHook& hook : row.hooks) {
    // The first match wins. With Claude's row both Stop and Idle give "Stop"; with Codex's row
    // Idle matches nothing and the result is empty.
    if (hook.event == event) return hook.host_event;
  }
  return {};
}

}  // namespace vyn::cli
