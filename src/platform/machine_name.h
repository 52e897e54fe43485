// The machine's name as the system's `hostname` program prints it. Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vyn::platform {

// How long `hostname` may take to print the name before it is killed. Starting a program
// takes longer under load and under Wine than the name takes to print.
inline constexpr std::chrono::milliseconds HOSTNAME_TIME_LIMIT{3000};

// The raw bytes `hostname`, found on the search path and started without arguments (no
// console window, a null input, its standard error discarded), printed on standard output,
// when it exited with code 0 within `limit`; nothing when it could not start, failed, or was
// killed at the limit.
std::optional<std::string> hostname_output(std::chrono::milliseconds limit = HOSTNAME_TIME_LIMIT);

}  // namespace vyn::platform
