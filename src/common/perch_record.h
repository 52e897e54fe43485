// Writing a perch's record, `info.json`, as an agent does when it takes up its perch.
//
// The record holds the eleven fields every reader of perch records expects, in their order
// (vyn_id, started, mode, pid, session_id, state, parent_pid, parent_id, agent_id, cwd,
// project_history). It is replaced atomically: written to a fresh temporary file in the same
// directory (never through a link), then renamed over the old record, so a reader sees the
// old record or the new one, never a part. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/types.h"

namespace vyn {

// The current UTC time as RFC 3339 with whole seconds, e.g. 2026-03-13T09:05:00Z.
std::string utc_now_rfc3339();

// The record of this process taking up the perch of `id` at `perch_dir` now: `mode` as
// given, state "listener", this process's pid and parent pid, `session_id` (else 128 random
// bits in hex), no parent or agent id, the working directory, and the project history of the
// record already there (else none).
InfoJson own_perch_record(std::string_view id, std::string_view mode,
                          const std::filesystem::path& perch_dir,
                          const std::optional<std::string>& session_id);

// The record as JSON text, its fields in order.
std::string info_json_text(const InfoJson& record);

// Replaces `<perch_dir>/info.json` with `record`; the failure says what went wrong. The
// directory must exist.
Result<void> write_info_json(const std::filesystem::path& perch_dir, const InfoJson& record);

}  // namespace vyn
