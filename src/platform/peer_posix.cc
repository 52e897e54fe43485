// The owner of a loopback connection's other end, on Linux: /proc/net/tcp and tcp6.
//
// Each row there is one socket of this network namespace: "sl local rem st tx:rx tr:when
// retrnsmt uid ...", addresses as hex words in the kernel's byte order followed by a hex port
// ("0100007F:C350"). The connecting socket is the row whose local end is our peer and whose
// remote end is us. A connect from an IPv4 address to our IPv4 listener may still come from
// an IPv6 socket, listed in tcp6 as ::ffff:a.b.c.d, so both files are read and every address
// is compared in its IPv6 form.
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/peer.h"

namespace vyn::platform {
namespace {

struct Endpoint {
  std::array<std::uint8_t, 16> bytes{};  // IPv6 form; IPv4 as ::ffff:a.b.c.d
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

Endpoint to_endpoint(const SocketAddress& address) {
  Endpoint endpoint;
  endpoint.port = address.port;
  if (address.is_v6) {
    std::memcpy(endpoint.bytes.data(), address.bytes, 16);
  } else {
    endpoint.bytes[10] = 0xFF;
    endpoint.bytes[11] = 0xFF;
    std::memcpy(endpoint.bytes.data() + 12, address.bytes, 4);
  }
  return endpoint;
}

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// "0100007F:C350" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit word
// of the address as the number it is in memory, so copying the number back gives the bytes.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  auto port = parse_hex(text.substr(colon + 1));
  if ((hex.size() != 8 && hex.size() != 32) || !port || *port > 0xFFFF) return std::nullopt;
  std::uint8_t raw[16];
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    auto value = parse_hex(hex.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(raw + word * 4, &*value, 4);
  }
  SocketAddress address;
  address.is_v6 = hex.size() == 32;
  std::memcpy(address.bytes, raw, address.is_v6 ? 16 : 4);
  address.port = static_cast<std::uint16_t>(*port);
  return to_endpoint(address);
}

// The uid of the socket whose local end is `socket_end` and whose remote end is `other_end`.
std::optional<std::uint32_t> owner_in(const char* table, const Endpoint& socket_end,
                                      const Endpoint& other_end) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    auto local_end = parse_endpoint(local);
    auto remote_end = parse_endpoint(remote);
    if (!local_end || !remote_end || *local_end != socket_end || *remote_end != other_end) {
      continue;
    }
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (error == std::errc() && end == uid.data() + uid.size()) return value;
  }
  return std::nullopt;
}

}  // namespace

bool peer_is_same_user(const TcpStream& accepted) {
  auto ours = accepted.local_address();
  auto theirs = accepted.peer_address();
  if (!ours || !theirs) return false;
  Endpoint us = to_endpoint(*ours);
  Endpoint peer = to_endpoint(*theirs);
  auto owner = owner_in("/proc/net/tcp", peer, us);
  if (!owner) owner = owner_in("/proc/net/tcp6", peer, us);
  return owner && *owner == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace vyn::platform
