// Whoami: which agent this process is (the variable VYN), and whether its perch is live.
// Reads only; creates nothing but what locating the perch ensures. Caller's thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/home.h"
#include "common/layout_error.h"
#include "common/outcomes.h"

namespace vyn {

// The agent id in VYN, or nothing when it is unset or empty. The default sender of send
// and ring, and the default agent of listen and recv.
std::optional<std::string> own_agent_id();

// VYN's id with perch_is_live of its perch (false for an id that names no perch); the error
// "VYN is not set" without one.
std::expected<WhoamiOutcome, std::string> whoami_result(const Home& home);
std::expected<WhoamiOutcome, std::string> whoami_result();

}  // namespace vyn
