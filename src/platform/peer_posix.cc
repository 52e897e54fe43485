// The owners of loopback sockets, on Linux: netlink first, /proc/net/tcp{,6} when refused.
//
// A netlink sock_diag request names one socket by its four ends (an exact lookup, answered
// from the kernel's hash tables) or asks for every listening socket on one port (a dump of
// the listening table only). Each answer carries the socket's uid and inode.
//
// /proc/net/tcp rows are "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...",
// addresses as hex words in the kernel's byte order followed by a hex port
// ("0100007F:C350"). A connect from an IPv4 address to our IPv4 listener may still come from
// an IPv6 socket, listed in tcp6 as ::ffff:a.b.c.d, so every address is compared in its IPv6
// form.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peer.h"

namespace vyn::platform {
namespace {

struct Endpoint {
  std::array<std::uint8_t, 16> bytes{};  // IPv6 form; IPv4 as ::ffff:a.b.c.d
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// One socket as the system describes it.
struct SocketRow {
  Endpoint local;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

Endpoint v4_endpoint(const std::uint8_t* bytes, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.bytes[10] = 0xFF;
  endpoint.bytes[11] = 0xFF;
  std::memcpy(endpoint.bytes.data() + 12, bytes, 4);
  endpoint.port = port;
  return endpoint;
}

Endpoint to_endpoint(const SocketAddress& address) {
  if (!address.is_v6) return v4_endpoint(address.bytes, address.port);
  Endpoint endpoint;
  std::memcpy(endpoint.bytes.data(), address.bytes, 16);
  endpoint.port = address.port;
  return endpoint;
}

// 0.0.0.0 and :: (and ::ffff:0.0.0.0), the addresses that take connections to any other.
bool is_wildcard(const Endpoint& endpoint) {
  static const Endpoint any6{};
  static const Endpoint any4 = [] {
    const std::uint8_t zero[4] = {};
    return v4_endpoint(zero, 0);
  }();
  Endpoint address = endpoint;
  address.port = 0;
  return address == any6 || address == any4;
}

// A listening socket that takes connections to `target`.
bool listens_at(const SocketRow& row, const Endpoint& target) {
  return row.local.port == target.port && (row.local == target || is_wildcard(row.local));
}

// ---- netlink ----

class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ < 0) return;
    timeval limit{1, 0};  // the kernel answers at once; never hang on it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // The sockets the kernel reports for `request`; nothing when netlink fails. An exact
  // lookup that finds no socket is an empty answer.
  std::optional<std::vector<SocketRow>> ask(const inet_diag_req_v2& request, bool dump) {
    if (fd_ < 0) return std::nullopt;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return std::nullopt;
    }
    return read_answers(dump);
  }

 private:
  std::optional<std::vector<SocketRow>> read_answers(bool dump) {
    std::vector<SocketRow> rows;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      int left = static_cast<int>(got);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_DONE) return rows;
        if (header->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
          if (error->error == -ENOENT) return rows;  // no such socket
          return std::nullopt;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        rows.push_back(row_of(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header))));
        if (!dump) return rows;
      }
    }
  }

  static SocketRow row_of(const inet_diag_msg& message) {
    SocketRow row;
    const std::uint16_t port = ntohs(message.id.idiag_sport);
    if (message.idiag_family == AF_INET) {
      row.local = v4_endpoint(reinterpret_cast<const std::uint8_t*>(message.id.idiag_src), port);
    } else {
      std::memcpy(row.local.bytes.data(), message.id.idiag_src, 16);
      row.local.port = port;
    }
    row.uid = message.idiag_uid;
    row.inode = message.idiag_inode;
    return row;
  }

  int fd_;
};

void put_address(const SocketAddress& address, __be32 (&out)[4]) {
  std::memcpy(out, address.bytes, address.is_v6 ? 16 : 4);
}

inet_diag_req_v2 request_for(std::uint8_t family) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The socket whose local end is `socket_end` and whose remote end is `other_end`.
std::optional<std::vector<SocketRow>> netlink_connection(const SocketAddress& socket_end,
                                                         const SocketAddress& other_end) {
  if (socket_end.is_v6 != other_end.is_v6) return std::nullopt;
  inet_diag_req_v2 request = request_for(socket_end.is_v6 ? AF_INET6 : AF_INET);
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(socket_end.port);
  request.id.idiag_dport = htons(other_end.port);
  put_address(socket_end, request.id.idiag_src);
  put_address(other_end, request.id.idiag_dst);
  DiagSocket diag;
  return diag.ask(request, false);
}

// Every listening socket, of both families, on `port`.
std::optional<std::vector<SocketRow>> netlink_listeners(std::uint16_t port) {
  std::vector<SocketRow> all;
  DiagSocket diag;
  for (std::uint8_t family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 request = request_for(family);
    request.idiag_states = 1u << TCP_LISTEN;
    request.id.idiag_sport = htons(port);
    auto rows = diag.ask(request, true);
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
      if (row.local.port == port) all.push_back(row);
    }
  }
  return all;
}

// ---- /proc/net/tcp ----

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "0100007F:C350" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit word
// of the address as the number it is in memory, so copying the number back gives the bytes.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
  if ((hex.size() != 8 && hex.size() != 32) || !port) return std::nullopt;
  std::uint8_t raw[16];
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    auto value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(raw + word * 4, &*value, 4);
  }
  if (hex.size() == 8) return v4_endpoint(raw, *port);
  Endpoint endpoint;
  std::memcpy(endpoint.bytes.data(), raw, 16);
  endpoint.port = *port;
  return endpoint;
}

struct ProcRow {
  SocketRow socket;
  Endpoint remote;
  std::string state;  // two hex digits; "0A" is listening
};

std::optional<ProcRow> parse_proc_row(const std::string& line) {
  std::istringstream fields(line);
  std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
  if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode)) {
    return std::nullopt;
  }
  auto local_end = parse_endpoint(local);
  auto remote_end = parse_endpoint(remote);
  auto uid_value = parse_number<std::uint32_t>(uid, 10);
  auto inode_value = parse_number<std::uint64_t>(inode, 10);
  if (!local_end || !remote_end || !uid_value || !inode_value) return std::nullopt;
  return ProcRow{{*local_end, *uid_value, *inode_value}, *remote_end, state};
}

// Every row of both tables that `keep` accepts; nothing when neither table can be read.
template <typename Keep>
std::optional<std::vector<SocketRow>> proc_rows(Keep keep) {
  std::vector<SocketRow> rows;
  bool read_any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      auto row = parse_proc_row(line);
      if (row && keep(*row)) rows.push_back(row->socket);
    }
  }
  if (!read_any) return std::nullopt;
  return rows;
}

// ---- the lookups ----

std::optional<std::vector<SocketRow>> connection_rows(const SocketAddress& socket_end,
                                                      const SocketAddress& other_end) {
  if (auto rows = netlink_connection(socket_end, other_end)) return rows;
  const Endpoint local = to_endpoint(socket_end);
  const Endpoint remote = to_endpoint(other_end);
  return proc_rows(
      [&](const ProcRow& row) { return row.socket.local == local && row.remote == remote; });
}

std::optional<std::vector<SocketRow>> listener_rows(const SocketAddress& address) {
  auto rows = netlink_listeners(address.port);
  if (!rows) {
    rows = proc_rows([&](const ProcRow& row) {
      return row.state == "0A" && row.socket.local.port == address.port;
    });
  }
  if (!rows) return std::nullopt;
  const Endpoint target = to_endpoint(address);
  std::erase_if(*rows, [&](const SocketRow& row) { return !listens_at(row, target); });
  return rows;
}

// Whether process `pid` holds the socket with `inode` among its descriptors.
Ownership process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return errno == ENOENT ? Ownership::No : Ownership::Unknown;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  Ownership found = Ownership::No;
  char target[64];
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = Ownership::Yes;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

bool peer_is_same_user(const TcpStream& accepted) {
  auto ours = accepted.local_address();
  auto theirs = accepted.peer_address();
  if (!ours || !theirs) return false;
  auto rows = connection_rows(*theirs, *ours);
  return rows && !rows->empty() && rows->front().uid == static_cast<std::uint32_t>(::geteuid());
}

Ownership listening_socket_owner(const SocketAddress& address, std::optional<std::uint32_t> pid) {
  auto rows = listener_rows(address);
  if (!rows) return Ownership::Unknown;
  if (rows->empty()) return Ownership::No;
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  // Every socket that could take the connection must be ours: with SO_REUSEPORT several
  // may share the port, and the kernel picks among them.
  for (const auto& row : *rows) {
    if (row.uid != uid) return Ownership::No;
  }
  if (!pid) return Ownership::Yes;
  for (const auto& row : *rows) {
    Ownership held = process_holds_socket(*pid, row.inode);
    if (held != Ownership::Yes) return held;
  }
  return Ownership::Yes;
}

bool may_write_to_listener(const SocketAddress& address, std::optional<std::uint32_t> pid) {
  return listening_socket_owner(address, pid) == Ownership::Yes;
}

}  // namespace vyn::platform
