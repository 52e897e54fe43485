// The names vyn uses on a shared engine (NATS JetStream) for agents on several machines: the
// stream, its subjects, the consumers and the presence bucket, and how an agent's or a
// machine's name becomes a subject token.
//
// A message from agent F on machine M to agent T on machine N goes to
// `vyn.msg.<N>.<T>.<M>.<F>`; the receipt that N stored it goes to `vyn.rcpt.<M>.<N>`. So a
// server's permissions can let the user of machine M publish only `vyn.msg.*.*.<M>.*` and
// `vyn.rcpt.*.<M>`, and pull only the consumers named for M. Each token is the name with every
// byte but ASCII letters, digits, `-` and `_` written `=HH` (upper-case hex), so no name can
// hold a `.`, a wildcard or white space of the subject's own. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyn {

inline constexpr std::string_view REMOTE_STREAM = "VYN";
inline constexpr std::string_view REMOTE_MESSAGE_SUBJECTS = "vyn.msg.>";
inline constexpr std::string_view REMOTE_RECEIPT_SUBJECTS = "vyn.rcpt.>";
// The key-value bucket of the agents online on each machine, key `<machine>.<agent>`.
inline constexpr std::string_view PRESENCE_BUCKET = "vyn_presence";

// `name` as one subject token (see above); the empty name is "=".
std::string subject_token(std::string_view name);
// The name a token stands for; nothing for text that is no token.
std::optional<std::string> name_of_token(std::string_view token);

std::string message_subject(std::string_view to_machine, std::string_view to_id,
                            std::string_view from_machine, std::string_view from_id);
// What the consumer of machine `machine`'s messages takes: `vyn.msg.<machine>.>`.
std::string message_filter(std::string_view machine);
std::string receipt_subject(std::string_view sender_machine, std::string_view receiver_machine);
std::string receipt_filter(std::string_view sender_machine);
// The durable consumers of a machine: `msg-<token>` and `rcpt-<token>`, with `=` as `_`
// doubled out of the way (consumer names take no `=`): letters, digits, `-` and `_` only.
std::string message_consumer(std::string_view machine);
std::string receipt_consumer(std::string_view machine);
// The presence key of agent `id` on `machine`.
std::string presence_key(std::string_view machine, std::string_view id);

// A message's subject taken apart: who it is for and who sent it.
struct MessageRoute {
  std::string to_machine;
  std::string to_id;
  std::string from_machine;
  std::string from_id;
};
std::optional<MessageRoute> parse_message_subject(std::string_view subject);
// `<machine>.<agent>` taken apart; nothing for any other key.
std::optional<std::pair<std::string, std::string>> parse_presence_key(std::string_view key);

// Whether `name` may name a machine: 1 to 64 bytes of ASCII letters, digits, `-`, `_` and `.`,
// not starting with `.` or `-`.
bool is_valid_machine_name(std::string_view name);
// An agent on another machine, as `ID@MACHINE` names it: split at the last `@`.
struct RemoteAddress {
  std::string id;
  std::string machine;
  std::string text() const { return id + "@" + machine; }
};
// The address `text` names when it has the form ID@MACHINE, ID a valid perch id and MACHINE
// a valid machine name; nothing otherwise.
std::optional<RemoteAddress> parse_remote_address(std::string_view text);

}  // namespace vyn
