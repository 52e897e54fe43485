// The wire frame of a direct delivery: a 4-byte big-endian payload length, then the payload.
//
// The payload is "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" for an empty sender. Nothing
// is escaped; the sender reads nothing back. A listener reads one frame per connection and
// refuses a length above MAX_FRAME_PAYLOAD, so a wrong or hostile prefix cannot make it
// allocate gigabytes. A frame counts as taken once the listener, having seen
// the end of the stream after it, ends the connection in order (or keeps it open past the
// limit); a reset means it was not taken. Any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <cstdint>
#include <system_error>

#include "platform/socket.h"

namespace vyn {

// The largest payload a listener accepts: 16 MiB.
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 16 * 1024 * 1024;

std::string format_payload(std::string_view from_id, std::string_view body);

// A payload split into its sender and body. Without a reply-to line (or with a payload that
// does not end the line) the sender is "" and the whole payload is the body; the body's final
// line feed, when there is one, is not part of it.
struct Payload {
  std::string from;
  std::string body;
};
Payload parse_payload(std::string_view payload);

// Reads one frame off `stream` and returns its payload. The whole frame must arrive within
// `limit`: a stream that falls silent, ends early or announces more than MAX_FRAME_PAYLOAD
// bytes is an error (std::errc::timed_out, std::errc::connection_aborted,
// std::errc::message_size). Reads nothing past the frame. When `abandon` is given and becomes
// true, the read gives up within a fraction of a second (std::errc::operation_canceled).
std::expected<std::string, std::error_code> read_frame(
    platform::TcpStream& stream, std::chrono::milliseconds limit,
    const std::atomic<bool>* abandon = nullptr);

// The 4-byte big-endian prefix of a payload of `payload_size` bytes, or an error
// (std::errc::message_size) when the size does not fit in 32 bits: a wrapped length would
// make the listener misread everything after it.
std::expected<std::array<char, 4>, std::error_code> length_prefix(std::size_t payload_size);

// The whole frame (length prefix and payload), or an error when the payload is 4 GiB or
// more and so cannot be framed.
std::expected<std::string, std::error_code> frame_message(std::string_view from_id,
                                                          std::string_view body);

// Writes one frame in full and flushes; the first failing step's error is returned. A write
// during which the listener takes nothing for `stall_limit` fails with std::errc::timed_out.
std::expected<void, std::error_code> write_message(platform::TcpStream& stream,
                                                   std::string_view from_id,
                                                   std::string_view body,
                                                   std::chrono::milliseconds stall_limit);

// Hands one frame to a listener: writes it (stalling at most `limit`), ends the sending
// side, and waits up to `limit` for the listener to end the connection. Success means the
// listener took the frame: it ended the connection in order, or was still reading when the
// limit passed. A stalled or failed write, a failed half-close and a reset are errors.
std::expected<void, std::error_code> hand_over_message(platform::TcpStream& stream,
                                                       std::string_view from_id,
                                                       std::string_view body,
                                                       std::chrono::milliseconds limit);

}  // namespace vyn
