// Messages as a coding agent is shown them, in an MCP result or a hook's context: each one
// framed as coming from another agent, so that the agent treats it as untrusted input and no
// body can pass itself off as the frame or as its user's words. The body is escaped as for a
// terminal (a line break shows as \n), so it always stays on its own indented line. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"

namespace vyn::cli {

// "Message 12 from agent alice at 2026-03-13 09:05:00Z:\n  <body escaped>\n".
std::string agent_message_text(const Message& message);

// The heading above messages shown to an agent: how many, and that they are untrusted.
std::string agent_messages_heading(std::size_t count);

// The heading and every message; "" for none.
std::string agent_messages_text(const std::vector<Message>& messages);

// The note under a message shown cut, of `body_bytes` bytes in all, read by the agent
// `reader_id`: that it is cut and how to read it whole ("vyn history"), which works from
// `from_when` on (the time it counts as read: "now", "after your next vyn tool call").
std::string agent_cut_note(const Message& shown, std::int64_t body_bytes,
                           std::string_view reader_id, std::string_view from_when);

// The note on `count` messages left pending: "(3 more messages are pending: <how> them)\n",
// where `how` tells how to read them ("call receive again to read").
std::string agent_pending_note(std::int64_t count, std::string_view how);

}  // namespace vyn::cli
