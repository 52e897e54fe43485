// An agent's status: one line it sets for the others to read ("working on the parser"),
// shown by `vyn list`, the hooks' session-start context and the MCP `list` tool. It is kept in
// `status.txt` in the agent's perch, beside the record (whose format is the agent side's), and
// replaced whole (platform::replace_file), so a reader never sees half of one. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/home.h"

namespace vyn {

// The longest status, in characters (code points).
inline constexpr std::size_t STATUS_LIMIT = 200;

// Sets the status of `id` to `text` with white space at both ends dropped; an empty text
// clears it. Usage for a text longer than STATUS_LIMIT or holding a control character, a line
// or paragraph separator or invalid UTF-8 (nothing is written); InvalidId for an id that is no
// sender; NoPerch when the agent has no perch; Io when the file cannot be written (the old
// status then stays).
Result<void> set_status(const Home& home, std::string_view id, std::string_view text);

// The status of `id`, as read_status gives it: the same InvalidId and NoPerch as set_status.
Result<std::optional<std::string>> agent_status(const Home& home, std::string_view id);

// The status kept in the perch, when it has one that reads as a status (its first line,
// trimmed, within the rules above); nothing otherwise. Never fails.
std::optional<std::string> read_status(const std::filesystem::path& perch_dir);

}  // namespace vyn
