// Whoami: which agent this process is, and whether its perch is live.
// Reads only; creates nothing but what locating the perch ensures. Caller's thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/home.h"
#include "common/layout_error.h"
#include "common/outcomes.h"

namespace vyn {

// `id` (the agent this process is, from VYN: see Invocation) with perch_is_live of its perch
// (false for an id that names no perch); Usage "VYN is not set" without one, InvalidId for
// an id that names no perch directory.
Result<WhoamiOutcome> whoami_result(const Home& home, const std::optional<std::string>& id);

}  // namespace vyn
