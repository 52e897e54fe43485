// The wire frame of a direct delivery: a 4-byte big-endian payload length, then the payload.
//
// The payload is "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" for an empty sender. Nothing
// is escaped. A listener reads one frame per connection and refuses a length above
// MAX_FRAME_PAYLOAD; a frame's buffer holds memory only for the bytes that have arrived,
// within a budget shared by all its connections, so neither a wrong prefix nor many of them
// can make it allocate gigabytes.
//
// Two ways to know the listener has the message:
// - vyn's own listener is sent the message's key, and once the message is committed to its
//   spool it writes one byte, FRAME_ACK; the sender ends the connection in order after
//   reading it. A sender that gets no acknowledgement in time resets the connection instead
//   and spools the message itself under the same key, which stores nothing when the
//   listener had stored it (hand_over_acknowledged). A keyless frame (from a sender that
//   sends none) is taken back by the listener when its sender resets.
// - a listener of the agent side knows nothing of the acknowledgement: a frame counts as
//   taken once the listener, having seen the end of the stream after it, ends the connection
//   in order (or keeps it open past the limit); a reset means it was not taken
//   (hand_over_message).
// Any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/message.h"
#include "platform/socket.h"

namespace vyn {

// The largest payload a listener accepts: 16 MiB.
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 16 * 1024 * 1024;
// The most bytes of frames one listener holds at once, over all its connections: 64 MiB.
inline constexpr std::size_t MAX_FRAME_BYTES_IN_FLIGHT = 64 * 1024 * 1024;
// What vyn's listener writes once a frame's message is stored: the ASCII ACK byte.
inline constexpr char FRAME_ACK = 0x06;

// The frame bytes one listener may hold at once, and what it holds of messages besides them
// (the one its reader is showing, the rows it moves into the history). Any thread.
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t limit = MAX_FRAME_BYTES_IN_FLIGHT) : limit_(limit) {}
  // Takes `bytes` from the budget; false, taking nothing, when that would pass the limit or
  // reach into what a waiting reader has asked for (take_first).
  bool take(std::size_t bytes);
  // Takes `bytes` (at most the whole limit) for the one reader that must not starve behind
  // the frames: false, taking nothing, when they do not fit yet; until a later call takes
  // them, frames may take only what the budget has beyond them.
  bool take_first(std::size_t bytes);
  // The reader that asked through take_first no longer waits.
  void stop_waiting() { wanted_first_.store(0); }
  void give_back(std::size_t bytes);
  std::size_t in_use() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  bool take_within(std::size_t bytes, std::size_t kept_back);
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> wanted_first_{0};
  const std::size_t limit_;
};

// What one frame being read holds of a FrameBudget; given back when the lease goes.
class FrameLease {
 public:
  explicit FrameLease(FrameBudget& budget) : budget_(budget) {}
  ~FrameLease() { budget_.give_back(held_); }
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;
  bool grow(std::size_t bytes);
  // As grow, through FrameBudget::take_first.
  bool grow_first(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  FrameBudget& budget_;
  std::size_t held_ = 0;
};

std::string format_payload(std::string_view from_id, std::string_view body);
// The payload vyn's own listener is sent: a line "__MESSAGE_KEY__:<key>" before the payload of
// format_payload, so that a listener that stores the message stores it once whatever a
// retry does; then, in this order and each only when it says something, the lines of what
// travels with the message (MessageLinks): "__IN_REPLY_TO__:<key>", "__THREAD__:<thread>"
// (only when it is not the key's own), "__TTL__:<seconds>" and "__REQUEST__:<unix seconds>".
// Agent-side listeners are never sent any of them.
std::string format_keyed_payload(std::string_view key, std::string_view from_id,
                                 std::string_view body, const MessageLinks& links = {});

// A payload split into its key, links, sender and body, the texts views into the payload's
// own bytes (a frame of 16 MiB is not copied to be read). A first line that is not a whole
// key line leaves the key "" (and is read as the rest of the payload). After a key line, each
// links line is read only in its place and only whole and well formed (a key, a thread, a
// number from 1); the first that is not ends them, and it and what follows are read as the
// rest of the payload. Without a reply-to line (or with a payload that does not end the line)
// the sender is "" and the whole rest is the body; the body's final line feed, when there is
// one, is not part of it.
struct Payload {
  std::string_view from;
  std::string_view body;
  std::string_view key;
  MessageLinks links = {};
};
// Valid for as long as `payload`'s bytes are.
Payload parse_payload(std::string_view payload);

// Reads one frame off `stream` and returns its payload. The whole frame must arrive within
// `limit`: a stream that falls silent, ends early or announces more than MAX_FRAME_PAYLOAD
// bytes is an error (ErrorCode::Timeout, Io, Corrupt). Reads nothing past the frame. When
// `abandon` is given and becomes true, the read gives up within a fraction of a second
// (Failed). The payload's buffer is reserved once, at the announced length, when its first
// bytes arrive, and filled as they come, so it holds memory only for what has arrived; with a
// `lease`, the bytes are taken from its budget before they are kept, and a frame the budget
// cannot hold fails with Busy at once, reading no more of it.
Result<std::string> read_frame(platform::TcpStream& stream, std::chrono::milliseconds limit,
                               const std::atomic<bool>* abandon = nullptr,
                               FrameLease* lease = nullptr);

// The 4-byte big-endian prefix of a payload of `payload_size` bytes, or an error (Corrupt)
// when the size does not fit in 32 bits: a wrapped length would make the listener misread
// everything after it.
Result<std::array<char, 4>> length_prefix(std::size_t payload_size);

// The whole frame (length prefix and payload, with the key's line when `key` is not empty),
// or an error when the payload is 4 GiB or more and so cannot be framed.
Result<std::string> frame_message(std::string_view from_id, std::string_view body,
                                  std::string_view key = {}, const MessageLinks& links = {});

// Writes one frame in full and flushes; the first failing step's error is returned. A write
// during which the listener takes nothing for `stall_limit` fails with Timeout. A non-empty
// `key` is sent on its line (format_keyed_payload).
Result<void> write_message(platform::TcpStream& stream, std::string_view from_id,
                           std::string_view body, std::chrono::milliseconds stall_limit,
                           std::string_view key = {}, const MessageLinks& links = {});

// Hands one frame to a listener: writes it (stalling at most `limit`), ends the sending
// side, and waits up to `limit` for the listener to end the connection. Success means the
// listener took the frame: it ended the connection in order, or was still reading when the
// limit passed. A stalled or failed write, a failed half-close and a reset are errors.
Result<void> hand_over_message(platform::TcpStream& stream, std::string_view from_id,
                               std::string_view body, std::chrono::milliseconds limit);

// Hands one frame, with the message's key, to vyn's listener: writes it (stalling at most
// `limit`) and waits up to `limit` for FRAME_ACK. Success means the listener has stored the
// message; the connection is then ended in order. Anything else (no byte in time, another
// byte, an end or a reset before it) is an error, and the connection is reset: the listener
// may or may not have stored the message, and the sender that stores it again under the
// same key stores nothing if it did.
Result<void> hand_over_acknowledged(platform::TcpStream& stream, std::string_view key,
                                    std::string_view from_id, std::string_view body,
                                    std::chrono::milliseconds limit,
                                    const MessageLinks& links = {});

// The listener's side of hand_over_acknowledged, once the message is stored: writes
// FRAME_ACK and waits up to `limit` for the sender's end. True when the sender may have it
// (an orderly end, or no end in time); false when it surely gave up (the write failed, or the
// sender reset the connection), so the stored copy should be taken back.
bool acknowledge_stored(platform::TcpStream& stream, std::chrono::milliseconds limit);

}  // namespace vyn
