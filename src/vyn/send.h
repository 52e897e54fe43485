// Send: pass one text message to an agent, directly over TCP when its listener takes it,
// else into its spool. The outcome depends on the target's liveness alone. Prints nothing,
// never retries; only the layout's fatal failure escapes. Caller's thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/layout_error.h"
#include "common/outcomes.h"

namespace vyn {

inline constexpr std::chrono::seconds SEND_CONNECT_LIMIT{2};

std::expected<SendOutcome, std::string> send_result(std::string_view target,
                                                    std::string_view from,
                                                    std::string_view body);
bool target_is_live(std::string_view id);
void deliver(std::string_view target, std::string_view from, std::string_view body);

}  // namespace vyn
