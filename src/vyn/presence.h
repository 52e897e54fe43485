// Presence: whether an agent is in use now, and since when a perch has shown no sign of its
// agent. Names that last (host_session.h), `vyn forget` and the lists ask these, so that
// they all take one agent for offline alike. Reads the perch's files afresh; creates nothing.
// Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/home.h"

namespace vyn {

// How long an offline agent stays in `vyn list` without `--all`.
inline constexpr std::chrono::hours LISTED_OFFLINE_FOR{24 * 7};

// Whether anything may still act as the agent of `perch_dir` (named `id`): it accepts
// messages (liveness.h's rule for send and list), a coding-agent host that serves it still
// runs (a record of mode "mcp" or "hook" whose process runs: platform::pid_running, so that
// a host that has ended but is still held open by the program that started it has let the
// agent go), or a listener of its id runs.
bool agent_in_use(const Home& home, const std::filesystem::path& perch_dir, std::string_view id);

// The newest modification time among the perch's record, its `ready` marker and its spool
// (spool.db and its WAL): when its agent was last seen. Nothing when none of them is there.
std::optional<std::filesystem::file_time_type> perch_last_seen(
    const std::filesystem::path& perch_dir);

// Whether the perch's agent has shown no sign for longer than `offline_for` before `now`.
// A perch without any of those files counts as long offline.
bool offline_longer_than(const std::filesystem::path& perch_dir,
                         std::chrono::system_clock::duration offline_for,
                         std::chrono::system_clock::time_point now);

}  // namespace vyn
