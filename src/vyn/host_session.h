// An agent inside a coding-agent host (Claude Code, Codex, Gemini CLI): which id it has, and
// the traces its hooks leave so that the host's later hooks and its MCP server find that id.
//
// The host's session-start hook chooses the id and records it twice: in the session cache
// (`.session-cache` in the mailbox root, lines "<session id>\t<agent id>", the form the agent
// side writes), so that a resumed session keeps its id, and in the perch's record, whose pid
// is the host process, so that the MCP server the host starts finds it by its parent. Every
// change of the session cache is made under its lock (common/shared_file.h), so that hooks
// that start at once all keep their lines; `stop` takes the same lock.
//
// Names last: a session that starts anew in a project takes the id the same host had last in
// that project, when that agent is offline. The candidates are the flat perches whose record
// names the session's working directory as its `cwd` and whose `host.txt` names the same host
// (the session-start hook writes it beside the record, whose format is the agent side's);
// those whose agent is in use (presence.h's agent_in_use) are passed over; of the rest the one
// seen last wins (presence.h's perch_last_seen), ties going to the smaller id. The choice and
// the claim (the record, `host.txt` and the session cache's line) are made under the session
// cache's lock, so two sessions that start at once never take one id, and two session-start
// runs for one session end with one id. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/home.h"

namespace vyn {

// How long a change of the session cache waits for another process's change. A session's
// start chooses and claims its id under the lock, a scan of the project's perches, so hosts that
// start many sessions at once queue behind each other for a while (eight at once under Wine on a
// loaded machine waited past 10 s); the hosts give a session-start hook longer than this
// (Gemini CLI 60 s, Claude Code 600 s).
inline constexpr std::chrono::milliseconds SESSION_CACHE_LOCK_WAIT{30000};

// The host this process runs for: its parent, or its grandparent when the parent is a shell
// (a host that runs a hook as a command line starts it through one). Nothing when the system
// does not tell.
std::optional<std::uint32_t> host_process();

// The id the session cache records for `session_id` (its last line for it); nothing when it
// has none or cannot be read.
std::optional<std::string> session_agent(const Home& home, std::string_view session_id);

// Records `session_id` -> `id` in the session cache, replacing the session's earlier lines.
// Usage for a session id or an agent id that holds a tab or a line break; Timeout when
// another process holds the cache's lock for longer than SESSION_CACHE_LOCK_WAIT; Io when the
// cache cannot be written (it is then as it was).
Result<void> remember_session(const Home& home, std::string_view session_id, std::string_view id);

// The agent whose perch record names `host_pid` as its process (the session-start hook's
// record) or as its parent process with the session the hook recorded for the agent (the
// record of the host's MCP server), the most recently started when several do, with that
// session; nothing when none does.
struct HostAgent {
  std::string id;
  std::string session_id;
};
std::optional<HostAgent> agent_of_host(const Home& home, std::uint32_t host_pid);

// What tells a front end which agent it acts for, as it read them at its edge.
struct AgentClues {
  // Named on its command line (`vyn mcp --id ID`).
  std::optional<std::string> given;
  // VYN (Invocation::agent_id).
  std::optional<std::string> environment;
  // The host's session, as its hook input names it; empty when unknown.
  std::string session_id;
  // At a session's start, how it started (the session-start hook's `source`: "startup",
  // "resume", "clear", "compact"); nothing for any other call.
  std::optional<std::string> starting_source;
  // The host process (host_process()).
  std::optional<std::uint32_t> host_pid;
};

struct ResolvedAgent {
  std::string id;
  // The session the host's record names, when the id came from it.
  std::optional<std::string> session_id;
};

// The agent the clues name, by the first that names one: the id given, else VYN's, else the
// id the session cache records for the session, else the agent whose record names the host
// (agent_of_host). A session that starts anew is not the agent its host process was: at a
// session's start the host counts only when the session was cleared or compacted (the same
// host process goes on under a new session id). Empty ids name nothing. Nothing when no clue
// names an agent; the caller then makes one (new_agent_id) or goes without. Reads the home's
// files; creates nothing.
std::optional<ResolvedAgent> resolve_agent(const Home& home, const AgentClues& clues);

// A new agent id for a session in the project directory named `project`: the name in lower
// case, with every character but letters, digits, '.', '_' and '-' made '-', cut to 24
// characters ("agent" when nothing is left), then '-' and four random hex digits. Unused: no
// perch has it, nor an id that differs from it only in case. Failed when none of 64 tries is.
Result<std::string> new_agent_id(const Home& home, std::string_view project);

// The host whose session-start hook last claimed the perch: the first line of its host.txt;
// nothing when there is none.
std::optional<std::string> perch_host(const std::filesystem::path& perch_dir);

// The id a new session of the project in `cwd` takes again in `host` (see above); nothing
// when no perch qualifies. Reads; takes no lock.
std::optional<std::string> last_project_agent(const Home& home, std::string_view cwd,
                                              std::string_view host);

// What a session-start hook knows of the session it starts.
struct SessionStart {
  AgentClues clues;  // with `starting_source` set
  std::string cwd;   // the project's directory, as the host names it
  std::string host;  // "claude", "codex", "gemini"
  std::uint32_t host_pid = 0;
};

// Chooses the session's id and claims it, all under the session cache's lock: the id the
// clues name (resolve_agent, which reads the cache afresh, so a second run for the same
// session finds the first one's id), else last_project_agent, else new_agent_id. Then writes
// the perch's record (record_host_agent), its host.txt and the session's line in the cache.
// Timeout when the lock stays held longer than SESSION_CACHE_LOCK_WAIT; else the failing
// step's error, with nothing recorded in the cache.
Result<std::string> claim_session_agent(const Home& home, const SessionStart& start);

// The host an MCP client names itself after in its `initialize` (clientInfo.name, such as
// "claude-code", "codex-mcp-client", "gemini-cli-mcp-client"): "claude", "codex" or "gemini";
// "" for any other client.
std::string host_of_client(std::string_view client_name);

// For an MCP server of `host` (host_of_client) that finds no id by the clues, which happens
// when the host runs none of vyn's hooks: claims one as a session-start hook would, for the
// project in the server's working directory (claim_session_agent, with no session id).
Result<std::string> claim_server_agent(const Home& home, std::string_view host,
                                       std::uint32_t host_pid);

// Writes the record of `id`'s perch (making the perch when missing) for the host process
// `host_pid`: mode "hook", that pid, the session, the working directory `cwd`. A perch that
// a live listener holds keeps its record. Fails with the step's error; InvalidId for an id a
// new perch may not take, Usage for a case twin.
Result<void> record_host_agent(const Home& home, std::string_view id, std::uint32_t host_pid,
                               std::string_view session_id, std::string_view cwd);

// Takes the agent offline as a listener's end does: its `ready` marker and its registry row
// go; its record and spool stay.
void take_offline(const Home& home, std::string_view id);

}  // namespace vyn
