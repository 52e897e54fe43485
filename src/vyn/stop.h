// Stop: terminate one agent (by id) or all agents with perches, and clear or remove their
// perches; edits the session cache. Only pids read from perch records are ever signalled.
// Caller's thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout_error.h"
#include "common/outcomes.h"

namespace vyn {

inline constexpr std::chrono::milliseconds STOP_PASS_PAUSE{500};

// Single mode for `id`, all mode when `all`; the error "stop requires an ID or --all" when
// neither is given.
std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all);

// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg; ignores every failure.
void clear_perch_markers(const std::filesystem::path& perch_dir);
// Every perch directory, flat and one nested level, in listing order; empty when unlistable.
std::vector<std::filesystem::path> all_perch_dirs();
void forget_session(std::string_view id);
void clear_session_cache();

}  // namespace vyn
