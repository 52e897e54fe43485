// The parts of TCP that are the same on every platform: parsing numeric socket addresses (only
// the reading of an IPv6 address's text is left to the platform's inet_pton), and moving and
// closing the connection objects. The platform files hold the rest.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/socket.h"
#include "platform/socket_ipv6.h"

namespace vyn::platform {
namespace {

// Reads an unsigned decimal number of at most `max` from the whole of `digits` (digits only:
// no sign, no space; leading zeros are allowed).
template <typename T>
std::optional<T> parse_decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

// The strict dotted quad: four decimal parts of at most 255, without leading zeros.
std::optional<SocketAddress> parse_v4(std::string_view host, std::uint16_t port) {
  SocketAddress address;
  address.port = port;
  for (int part = 0; part < 4; ++part) {
    auto dot = host.find('.');
    bool last = part == 3;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::string_view digits = host.substr(0, dot);
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    auto value = parse_decimal<std::uint8_t>(digits, 255);
    if (!value) return std::nullopt;
    address.bytes[part] = *value;
    if (!last) host.remove_prefix(dot + 1);
  }
  return address;
}

// An IPv6 address, optionally with a numeric scope ("fe80::1%2").
std::optional<SocketAddress> parse_v6(std::string_view host, std::uint16_t port) {
  SocketAddress address;
  address.is_v6 = true;
  address.port = port;
  if (auto percent = host.find('%'); percent != std::string_view::npos) {
    auto scope = parse_decimal<std::uint32_t>(host.substr(percent + 1), 0xFFFFFFFFu);
    if (!scope) return std::nullopt;
    address.scope_id = *scope;
    host = host.substr(0, percent);
  }
  // Hexadecimal digits, colons and dots only: nothing else reaches the platform's reader.
  if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return std::nullopt;
  }
  if (!parse_ipv6_text(host, address.bytes)) return std::nullopt;
  return address;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return parse_v6(host.substr(1, host.size() - 2), *port);
  }
  return parse_v4(host, *port);
}

bool SocketAddress::is_loopback() const {
  if (!is_v6) return bytes[0] == 127;
  // Only ::1 itself: the any-address :: (like 0.0.0.0) and the IPv4-mapped forms are not
  // taken as loopback.
  static constexpr std::uint8_t LOOPBACK_V6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(std::begin(bytes), std::end(bytes), std::begin(LOOPBACK_V6));
}

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

}  // namespace vyn::platform
