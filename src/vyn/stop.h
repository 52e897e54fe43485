// Stop: terminate one agent (by id) or all agents with perches, and clear or remove their
// perches; edits the session cache. Only pids read from perch records are ever signalled. An
// agent is asked to end first and gets a second to shut down before it is killed (on Windows
// it is terminated at once). Caller's thread.
//
// Each function works in the home it is given. stop_result ensures the home and the mailbox
// root; the helpers below it create nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/home.h"
#include "common/layout_error.h"
#include "common/outcomes.h"

namespace vyn {

inline constexpr std::chrono::milliseconds STOP_PASS_PAUSE{500};

struct StopOptions {
  // Runs between the two termination passes of all mode, so that an agent still starting up
  // has written its pid by the second pass. Tests replace the pause.
  std::function<void()> between_passes = [] { std::this_thread::sleep_for(STOP_PASS_PAUSE); };
};

// Single mode for `id`, all mode when `all`; the error "stop requires an ID or --all" when
// neither is given. A recorded process that started after its record was written has reused
// a pid and is left alone. A perch that holds undelivered messages is never removed.
Result<StopOutcome> stop_result(const Home& home, std::optional<std::string_view> id, bool all,
                                const StopOptions& options = {});

// Whether a coding-agent host serves the agent of `perch` now: its record's mode is "mcp"
// (the host's `vyn mcp` listens for it) or "hook" (the record's pid is the host process
// itself), and the process it names runs. Ending that process would leave a session working
// on without its tools, or end the session.
bool is_host_served(const std::filesystem::path& perch);

// What `vyn stop` did: stop_result's outcome, and the agents a host serves that it only took
// offline.
struct StopReport {
  StopOutcome outcome;
  std::vector<std::string> offline;
};

// stop_result as `vyn stop` runs it. Unless `force`, an agent a host serves is only taken
// offline: its `ready` and its registry row go, while its process, record, markers, spool and
// session-cache lines stay, and its server (which put them back at its next tool call) keeps
// working; it is in `offline`, not in the outcome's stopped list. Every other agent is stopped
// as stop_result stops it. With `force`, stop_result itself. Its errors.
Result<StopReport> stop_agents(const Home& home, std::optional<std::string_view> id, bool all,
                               bool force, const StopOptions& options = {});

// What stop would do to one perch, found out without doing it.
struct StopPlanEntry {
  enum class Action {
    None,     // no perch directory: nothing to clear or remove
    Clear,    // the perch stays, cleared of its markers
    Remove,   // the perch directory is removed (state `working` or unreadable)
    Keep,     // it would be removed, but holds pending messages or an unreadable spool: cleared
    Offline,  // a host serves it: taken offline, its process left running (stop_agents)
  };
  std::string id;
  std::optional<std::uint32_t> pid;  // the running process its record names, to be terminated
  Action action;
};

struct StopPlan {
  StopMode mode;
  std::vector<StopPlanEntry> perches;  // in the order stop would go through them
};

// What stop_result would terminate, remove and clear for the same arguments, touching
// nothing: no process is signalled, no file or directory is created, written or removed.
// The same error as stop_result when neither an id nor `all` is given. A process that starts,
// or a perch that appears, after the look is not in the plan. With `spare_served`, what
// stop_agents without `force` would do: an agent a host serves is Offline, with no pid.
Result<StopPlan> stop_plan(const Home& home, std::optional<std::string_view> id, bool all,
                           bool spare_served = false);

// "none", "clear", "remove", "keep", "offline".
const char* action_word(StopPlanEntry::Action action);
// The plan as one compact JSON object: {"mode":"all","dry_run":true,"perches":[{"id":...,
// "pid":1234 or null,"action":"remove"},...]}.
std::string serialize(const StopPlan& plan);

// Every perch directory, flat and one nested level, in listing order; empty when unlistable.
std::vector<std::filesystem::path> all_perch_dirs(const Home& home);
// Drops the session cache's lines for `id`; deletes the whole cache.
void forget_session(const Home& home, std::string_view id);
void clear_session_cache(const Home& home);
// Drops every line of the session cache but those for the ids in `kept`; deletes the cache
// when `kept` is empty.
void keep_sessions_of(const Home& home, const std::vector<std::string>& kept);

}  // namespace vyn
