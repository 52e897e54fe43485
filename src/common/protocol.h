// The wire frame of a direct delivery: a 4-byte big-endian payload length, then the payload.
//
// The payload is "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" for an empty sender. Nothing
// is escaped; nothing is read back. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/socket.h"

namespace vyn {

std::string format_payload(std::string_view from_id, std::string_view body);

// The 4-byte big-endian prefix of a payload of `payload_size` bytes, or an error
// (std::errc::message_size) when the size does not fit in 32 bits: a wrapped length would
// make the listener misread everything after it.
std::expected<std::array<char, 4>, std::error_code> length_prefix(std::size_t payload_size);

// The whole frame (length prefix and payload), or an error when the payload is 4 GiB or
// more and so cannot be framed.
std::expected<std::string, std::error_code> frame_message(std::string_view from_id,
                                                          std::string_view body);

// Writes one frame in full and flushes; the first failing step's error is returned.
std::expected<void, std::error_code> write_message(platform::TcpStream& stream,
                                                   std::string_view from_id,
                                                   std::string_view body);

}  // namespace vyn
