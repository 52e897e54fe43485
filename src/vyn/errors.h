// The errors the operations report about an agent and its spool, worded as a person reads
// them. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vyn {

// "not a valid agent id: \"<id>\"", with the id shown escaped.
std::string invalid_agent_id_message(std::string_view id);

// "cannot read the spool of <id>: <cause>", with the cause's code.
Error unreadable_spool(std::string_view id, const Error& cause);
// "could not queue the message for <id>: <cause>", with the cause's code.
Error queue_failure(std::string_view id, const Error& cause);

}  // namespace vyn
