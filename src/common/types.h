// Perch records and process probes.
//
// Agents describe themselves in `info.json` files that the agent side writes and vyn only
// reads: the perch record (InfoJson) in every perch and the tracked agent record
// (TrackedAgentInfo). Readers are strict: unknown keys are ignored, but a key given twice,
// a missing required key or a value of the wrong type anywhere makes the whole record
// unreadable. Readers never throw. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vyn {

enum class PerchState { Listener, Capsule, Live, Vethra, Spine, Touch, Working };

// "listener", "capsule", ... (the JSON form; the list operation shows this word).
const char* state_word(PerchState state);
// "Listener", "Capsule", ... (the display form).
const char* state_display(PerchState state);

// The largest process id a record may name: pids are unsigned 32-bit numbers everywhere vyn
// reads them (records, registry rows, wrapper pid files).
inline constexpr std::uint32_t MAX_PID = 4294967295;

// A process id as the agent side wrote it: a number, or a text.
using PidValue = std::variant<std::uint32_t, std::string>;

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;
};

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
};

struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;
};

// The modes of the records vyn writes: its listener (`vyn listen`); ring waiting for its
// answer; a coding-agent host's MCP server (`vyn mcp`), which listens for the host's agent;
// and a host's session-start hook, whose record's pid is the host process itself.
inline constexpr std::string_view LISTEN_MODE = "listen";
inline constexpr std::string_view RING_MODE = "ring";
inline constexpr std::string_view MCP_MODE = "mcp";
inline constexpr std::string_view HOOK_MODE = "hook";

struct InfoJson {
  std::string vyn_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;
};

// Typed readers of JSON text; the failure (ErrorCode::Corrupt) carries the JSON reader's message.
Result<InfoJson> read_info_json(std::string_view text);
Result<TrackedAgentInfo> read_tracked_agent_info(std::string_view text);

// What one read of `<perch_dir>/info.json` tells: the typed record when the file reads as one,
// and its "pid" and "parent_pid" members read as generic JSON (below), all from the same bytes.
// A rule that needs more than one of them takes this value, so that it never decides from two
// versions of the file.
struct PerchRecordRead {
  std::optional<InfoJson> record;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> parent_pid;
};
// One open and one parse of the record; every part is nothing when the file cannot be read.
PerchRecordRead read_perch_record(const std::filesystem::path& perch_dir);

// The record in `<perch_dir>/info.json`, or nothing when it cannot be read or parsed.
std::optional<InfoJson> load_info_json(const std::filesystem::path& perch_dir);

// The "pid" / "parent_pid" member of `<perch_dir>/info.json`, read as generic JSON: a
// non-negative integer up to 4294967295, or nothing (missing file, bad JSON, a text, a
// fraction, out of range). A pid is never shortened to fit.
std::optional<std::uint32_t> read_pid(const std::filesystem::path& perch_dir);
std::optional<std::uint32_t> read_parent_pid(const std::filesystem::path& perch_dir);

// Process probes (see platform/process.h).
bool pid_alive(std::uint32_t pid);
void terminate_pid(std::uint32_t pid);

}  // namespace vyn
