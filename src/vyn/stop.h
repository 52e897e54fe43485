// Stop: terminate one agent (by id) or all agents with perches, and clear or remove their
// perches; edits the session cache. Only pids read from perch records are ever signalled.
// Caller's thread.
//
// Each function works in the home it is given; the overloads without one locate the home
// from the environment. stop_result ensures the home and the mailbox root; the helpers below
// it create nothing.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/layout_error.h"
#include "common/outcomes.h"

namespace vyn {

inline constexpr std::chrono::milliseconds STOP_PASS_PAUSE{500};

struct StopOptions {
  // Runs between the two termination passes of all mode, so that an agent still starting up
  // has written its pid by the second pass. Tests replace the pause.
  std::function<void()> between_passes = [] { std::this_thread::sleep_for(STOP_PASS_PAUSE); };
};

// Single mode for `id`, all mode when `all`; the error "stop requires an ID or --all" when
// neither is given. A recorded process that started after its record was written has reused
// a pid and is left alone. A perch that holds undelivered messages is never removed.
std::expected<StopOutcome, std::string> stop_result(const Home& home,
                                                    std::optional<std::string_view> id, bool all,
                                                    const StopOptions& options = {});
std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all);
std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all,
                                                    const StopOptions& options);

// Every perch directory, flat and one nested level, in listing order; empty when unlistable.
std::vector<std::filesystem::path> all_perch_dirs(const Home& home);
std::vector<std::filesystem::path> all_perch_dirs();
// Drops the session cache's lines for `id`; deletes the whole cache.
void forget_session(const Home& home, std::string_view id);
void forget_session(std::string_view id);
void clear_session_cache(const Home& home);
void clear_session_cache();

}  // namespace vyn
