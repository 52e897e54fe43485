// The tool's shell completions, for bash, zsh and PowerShell, made from the command table as
// the help and the man page are: the command names, each command's options (and, for those
// that take a value, what the value is), and what each argument is. Agent ids are offered
// where one is expected, read at completion time from `vyn list`; command names where a
// command is; program names for --exec; the coding agents for setup's HOST. The build writes
// them with `vyn --completions SHELL` (not in the help) and installs them. Pure text, main
// thread.
//
// What a value is comes from its name as the help shows it (ID, TARGET, SENDER: an agent id;
// COMMAND: a vyn command; CMD: a program; HOST: a coding agent; SECS, N, DAYS, TEXT, DURATION,
// BODY: nothing to offer). A value named otherwise stops the generator with std::logic_error, so
// that a new option cannot go without a considered completion.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace vyn::cli {

// The shells, as `vyn --completions SHELL` names them.
inline constexpr std::array<std::string_view, 3> COMPLETION_SHELLS{"bash", "zsh", "powershell"};

// The completion script of `shell` for `commands`, or nothing for a shell not named above.
std::optional<std::string> completion_script(std::string_view shell,
                                             const std::vector<Command>& commands);

}  // namespace vyn::cli
