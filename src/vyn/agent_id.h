// Agent ids as the operations take them: one rule for the agent a call names (a target, a
// reader), a stricter one for the sender a message carries and for a perch vyn makes, and one
// error for both. Every operation that takes an id checks it here, so the tool, the MCP
// server and the hooks refuse the same ids with the same words. The id rules are pure; the
// calls that take a home look at the perch's directory and record, and create nothing. Any
// thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/home.h"
#include "common/message.h"
#include "common/perch_path.h"

namespace vyn {

// Whether `id` may be a message's sender, and so the name of a perch vyn makes (listen, ring,
// a host session): a valid perch id (common/perch_path.h: no '.' first, none of '\\', '/' and
// ':') that shows as itself (terminal_safe changes nothing: no control character, no
// bidirectional control, no line or paragraph separator, valid UTF-8) and holds no white
// space anywhere. The ids a host session makes (`web-6719`) always pass.
bool is_valid_sender_id(std::string_view id);

// The same rule under the name the commands that create a perch use.
bool is_creatable_agent_id(std::string_view id);

// The one error for an id that is no agent id: InvalidId, "not a valid agent id: \"<id>\""
// with the id escaped (errors.h's invalid_agent_id_message).
Error invalid_agent_id(std::string_view id);

// Nothing for a valid perch id; else invalid_agent_id. For the agent a call names.
Result<void> check_agent_id(std::string_view id);

// Nothing for "" (the frame's no-sender form) or an id is_valid_sender_id accepts; else the
// same InvalidId error. For the sender a message carries.
Result<void> check_sender_id(std::string_view id);

// What every operation that sends checks before it reads or stores anything: the sender's id
// (check_sender_id) and, for a valid target id, that the target's perch, when it has one, is
// no link (common/perch_walk.h's refuse_linked_perch). A target id that names no perch is
// left to the operation (send_result answers it with NoPerch, as for any target without a
// perch). Creates nothing.
Result<void> check_sending(const Home& home, std::string_view target, std::string_view from);

// check_sending, and the target's id too (check_agent_id): what an operation a person or an
// agent asks for (send_checked, deliver, ring) refuses first.
Result<void> check_addressing(const Home& home, std::string_view target, std::string_view from);

// The perch of `id` for an operation that reads or writes its stores: InvalidId for an id
// check_agent_id refuses, Io for a linked perch. Creates nothing.
Result<Perch> perch_for_stores(const Home& home, std::string_view id);

// What this machine can tell about a message's sender. Every agent here runs as the same OS
// user, so a sender's name proves nothing; what can be told is whether an agent of that name
// is here at all, and whether it listens now.
enum class SenderPresence {
  Online,   // its perch holds its record and it is listening (list's "online")
  Offline,  // it has a perch here, but is not listening
  Unknown,  // no perch of that name (or the id names none, or it is a link)
  // `ID@MACHINE` where an engine is configured: stored by the bridge, whose engine lets only
  // that machine's user send as it
  Remote,
};

// The presence of the agent `from` in `home`. Reads its perch's files; creates nothing.
SenderPresence sender_presence(const Home& home, std::string_view from);

// Each distinct sender of `messages` (but the empty one) looked up once.
std::map<std::string, SenderPresence, std::less<>> sender_presences(
    const Home& home, const std::vector<Message>& messages);
std::map<std::string, SenderPresence, std::less<>> sender_presences(
    const Home& home, const std::vector<MessagePart>& messages);

}  // namespace vyn
