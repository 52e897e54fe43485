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

// What travels with a message beyond its sender, body and key, kept beside the spool's row
// (the `message_links` table) and sent to vyn's own listener on header lines of the frame.
// One value, so that every way a message takes carries all of it.
struct MessageLinks {
  std::string reply_to = {};          // the key of the message this one answers; "" for none
  std::string thread = {};            // THREAD_DIGITS hex digits; "" for the key's own thread
  std::int64_t ttl_seconds = 0;       // not shown once this long after it was stored; 0: never
  std::int64_t request_deadline = 0;  // a ring's request: the unix second it waits until; 0: none
  bool operator==(const MessageLinks&) const = default;
};

struct Message {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;
  // Known where the reader looked them up (the spool's and the archive's readers do); the
  // message's JSON line leaves them out.
  std::string key = {};
  MessageLinks links = {};
};

// A message's key: 128 random bits as 32 lower-case hex digits, made once when the message is
// first sent and kept with it wherever it is stored, so that storing it again (a retry, a
// second route) stores nothing (spool.h).
inline constexpr std::size_t MESSAGE_KEY_DIGITS = 32;
std::string new_message_key();
// Whether `text` has the form of a key: MESSAGE_KEY_DIGITS lower-case hex digits.
bool is_message_key(std::string_view text);

// A thread names a conversation: the first THREAD_DIGITS digits of the key of the message
// that began it. A reply takes the thread of the message it answers; every other message
// begins its own.
inline constexpr std::size_t THREAD_DIGITS = 24;
// The thread a message of key `key` begins; "" for a text that is no key.
std::string thread_of_key(std::string_view key);
// Whether `text` has the form of a thread: THREAD_DIGITS lower-case hex digits.
bool is_thread(std::string_view text);
// The thread of a message with `key` and `links`: the one it names, else its key's.
std::string thread_of(std::string_view key, const MessageLinks& links);
// `count` keys that share one new thread and differ from each other in their last digits:
// the copies of a broadcast.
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
