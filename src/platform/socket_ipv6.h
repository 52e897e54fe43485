// The platform's reading of an IPv6 address's text, for the shared address parser.
#pragma once

#include <cstdint>
#include <string_view>

namespace vyn::platform {

// Reads `text` (no brackets, no scope) into 16 bytes in network order; false when it is not
// an IPv6 address.
bool parse_ipv6_text(std::string_view text, std::uint8_t (&bytes)[16]);

}  // namespace vyn::platform
