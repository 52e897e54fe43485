// Messages as a coding agent is shown them, in an MCP result or a hook's context: each one
// framed as coming from another agent, so that the agent treats it as untrusted input and no
// body can pass itself off as the frame or as its user's words. The body is escaped as for a
// terminal (a line break shows as \n, a backslash as \\), so it always stays on its own
// indented line. A sender's name cannot be proven on one machine (every agent is the same OS
// user), so each message says what can be told: whether an agent of that name is here and
// online. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"
#include "vyn/agent_id.h"

namespace vyn::cli {

// A count and its noun, as the agents' texts say it: "1 message", "0 messages", "3 more
// messages" (the plural adds an s); and the verb and pronoun that go with it.
std::string count_of(std::int64_t count, std::string_view noun);
std::string_view is_or_are(std::int64_t count);
std::string_view it_or_them(std::int64_t count);

// What is known of each sender, by id (agent_id.h's sender_presences).
using SenderPresences = std::map<std::string, SenderPresence, std::less<>>;

// "web-6719, online", "ann, offline", "ann, no such agent here" (also for a sender missing
// from `presences`), or "(no sender)".
std::string sender_text(const std::string& from, const SenderPresences& presences);

// "Message 12 from web-6719, online, at 2026-03-13 09:05:00Z:\n  <body escaped>\n"; the
// sender's part is "ann, offline" for a perch that is not listening, "ann, no such agent
// here" for a name without a perch (or one missing from `presences`), "(no sender)" for none.
// Each of `notes` (display.h's message_notes) follows the time on the heading line, after "; ",
// so that nothing but the body stands on the body's line.
std::string agent_message_text(const Message& message, const SenderPresences& presences,
                               const std::vector<std::string>& notes = {});

// The heading above messages shown to an agent: how many, and that they are untrusted.
std::string agent_messages_heading(std::size_t count);

// The notes of each message, as the reader sees them.
using NotesOf = std::function<std::vector<std::string>(const Message&)>;

// The heading and every message; "" for none.
std::string agent_messages_text(const std::vector<Message>& messages,
                                const SenderPresences& presences, const NotesOf& notes = {});

// The note under a message shown cut, of `body_bytes` bytes in all, read by the agent
// `reader_id`: that it is cut and how to read it whole ("vyn history"), which works from
// `from_when` on (the time it counts as read: "now", "after your next vyn tool call").
std::string agent_cut_note(const Message& shown, std::int64_t body_bytes,
                           std::string_view reader_id, std::string_view from_when);

// The note on `count` messages left pending: "(3 more messages are pending: <how> them)\n",
// where `how` tells how to read them ("call receive again to read").
std::string agent_pending_note(std::int64_t count, std::string_view how);

}  // namespace vyn::cli
