// Programs that outlive the process that starts them, and a process that becomes another
// program: the bridge a command starts on demand, and `vyn remote serve`, which runs the
// bridge in its own place.
//
// POSIX: start_detached forks twice, so the program is nobody's child here (no zombie is left
// for the starter to reap) and leads a session of its own, with its standard streams on the
// null device; exec_program is execv. Windows builds have no bridge: both say
// std::errc::not_supported. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vyn::platform {

// Starts `program` (a full path) with `args` and the caller's environment, detached (see
// above). Fails when it cannot fork; a program that then cannot be started is not reported.
std::error_code start_detached(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

// Replaces this process with `program` (a full path) run with `args`; returns only when that
// failed, with the reason.
std::error_code exec_program(const std::filesystem::path& program,
                             const std::vector<std::string>& args);

}  // namespace vyn::platform
