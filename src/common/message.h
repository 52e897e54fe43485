// A message as a receiver takes it from a spool: the spool row's id, the sender (empty when
// the sender gave none), the body and the time it was stored (seconds since the Unix epoch).
//
// Its one external form is a compact JSON line, {"id":N,"from":"...","body":"...",
// "created_at":T}, written by the same rules as the outcome records. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyn {

// The longest body a send accepts, in bytes of UTF-8 after trimming: 1 MiB. Messages are
// short texts; a longer one is refused before anything is stored.
inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;

struct Message {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;
};

// A message's key: 128 random bits as 32 lower-case hex digits, made once when the message is
// first sent and kept with it wherever it is stored, so that storing it again (a retry, a
// second route) stores nothing (spool.h).
inline constexpr std::size_t MESSAGE_KEY_DIGITS = 32;
std::string new_message_key();
// Whether `text` has the form of a key: MESSAGE_KEY_DIGITS lower-case hex digits.
bool is_message_key(std::string_view text);

// A thread is named by the first THREAD_DIGITS digits of a key: messages whose keys share
// them belong to one conversation (the copies of a broadcast, say), and differ in the rest.
inline constexpr std::size_t THREAD_DIGITS = 24;
// The thread of the message with `key`: its first THREAD_DIGITS digits (all of a shorter key).
std::string thread_of_key(std::string_view key);
// `count` keys that share one new thread and differ from each other in their last digits.
std::vector<std::string> new_thread_keys(std::size_t count);

// A message read only in part, so that a long body never enters memory whole: `message.body`
// holds the start of the body, cut at the end of a character; `cut` tells whether more of it
// follows, and `body_bytes` is the whole body's length in bytes of UTF-8.
struct MessagePart {
  Message message;
  bool cut = false;
  std::int64_t body_bytes = 0;
};

// {"id":N,"from":"alice","body":"hi","created_at":T}; text that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes.
std::string serialize(const Message& message);

}  // namespace vyn
