// Messages as a coding agent is shown them, in an MCP result or a hook's context: each one
// framed as coming from another agent, so that the agent treats it as untrusted input and no
// body can pass itself off as the frame or as its user's words. The body is escaped as for a
// terminal (a line break shows as \n), so it always stays on its own indented line. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/message.h"

namespace vyn::cli {

// "Message 12 from agent alice at 2026-03-13 09:05:00Z:\n  <body escaped>\n".
std::string agent_message_text(const Message& message);

// The heading above messages shown to an agent: how many, and that they are untrusted.
std::string agent_messages_heading(std::size_t count);

// The heading and every message; "" for none.
std::string agent_messages_text(const std::vector<Message>& messages);

}  // namespace vyn::cli
