// The owners of loopback sockets, on Windows.
//
// GetExtendedTcpTable lists every TCP connection (or every listening socket) with the id of
// the process that owns it; the connecting socket is the row whose local end is our peer and
// whose remote end is us (IPv4 rows in the AF_INET table, IPv6 ones, ::ffff:a.b.c.d
// included, in AF_INET6). The
// owner's user comes from its process token. Where the system gives no answer (a failing
// call, no row, an owner id of 0, as under Wine), the connection is accepted. A refusal of
// access to the owner's process or token is an answer, not a missing one: a process we may
// not even query is not ours.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/peer.h"

namespace vyn::platform {
namespace {

struct Endpoint {
  std::array<std::uint8_t, 16> bytes{};  // IPv6 form; IPv4 as ::ffff:a.b.c.d
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

Endpoint v4_endpoint(const std::uint8_t* bytes, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.bytes[10] = 0xFF;
  endpoint.bytes[11] = 0xFF;
  std::memcpy(endpoint.bytes.data() + 12, bytes, 4);
  endpoint.port = port;
  return endpoint;
}

Endpoint v6_endpoint(const std::uint8_t* bytes, std::uint16_t port) {
  Endpoint endpoint;
  std::memcpy(endpoint.bytes.data(), bytes, 16);
  endpoint.port = port;
  return endpoint;
}

Endpoint to_endpoint(const SocketAddress& address) {
  return address.is_v6 ? v6_endpoint(address.bytes, address.port)
                       : v4_endpoint(address.bytes, address.port);
}

// The tables keep ports in network order in the low 16 bits of a DWORD.
std::uint16_t table_port(DWORD value) { return ::ntohs(static_cast<u_short>(value)); }

// The connection (or listener) table of one address family, or nothing when the system does
// not give it.
std::optional<std::vector<char>> connection_table(
    ULONG family, TCP_TABLE_CLASS kind = TCP_TABLE_OWNER_PID_CONNECTIONS) {
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<char> table(size);
    DWORD rc = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                     kind, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    size += 4096;  // room for connections made meanwhile
  }
  return std::nullopt;
}

std::optional<DWORD> owner_of(const Endpoint& socket_end, const Endpoint& other_end) {
  if (auto table = connection_table(AF_INET); table && !table->empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      auto local = v4_endpoint(reinterpret_cast<const std::uint8_t*>(&row.dwLocalAddr),
                               table_port(row.dwLocalPort));
      auto remote = v4_endpoint(reinterpret_cast<const std::uint8_t*>(&row.dwRemoteAddr),
                                table_port(row.dwRemotePort));
      if (local == socket_end && remote == other_end) return row.dwOwningPid;
    }
  }
  if (auto table = connection_table(AF_INET6); table && !table->empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      auto local = v6_endpoint(row.ucLocalAddr, table_port(row.dwLocalPort));
      auto remote = v6_endpoint(row.ucRemoteAddr, table_port(row.dwRemotePort));
      if (local == socket_end && remote == other_end) return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

bool is_wildcard(const Endpoint& endpoint) {
  Endpoint address = endpoint;
  address.port = 0;
  const std::uint8_t zero[4] = {};
  return address == Endpoint{} || address == v4_endpoint(zero, 0);
}

// The owners of every socket listening where a connection to `target` may arrive.
std::vector<DWORD> listener_owners(const Endpoint& target) {
  std::vector<DWORD> owners;
  auto takes = [&](const Endpoint& local) {
    return local.port == target.port && (local == target || is_wildcard(local));
  };
  if (auto table = connection_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
      table && !table->empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      auto local = v4_endpoint(reinterpret_cast<const std::uint8_t*>(&row.dwLocalAddr),
                               table_port(row.dwLocalPort));
      if (takes(local)) owners.push_back(row.dwOwningPid);
    }
  }
  if (auto table = connection_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
      table && !table->empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      if (takes(v6_endpoint(row.ucLocalAddr, table_port(row.dwLocalPort)))) {
        owners.push_back(row.dwOwningPid);
      }
    }
  }
  return owners;
}

enum class Answer { Same, Other, Unknown };

Answer from_failure() {
  return ::GetLastError() == ERROR_ACCESS_DENIED ? Answer::Other : Answer::Unknown;
}

// The TOKEN_USER of `process` in `buffer`.
Answer read_token_user(HANDLE process, std::vector<char>& buffer) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return from_failure();
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  BOOL ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  Answer answer = ok ? Answer::Same : from_failure();
  ::CloseHandle(token);
  return answer;
}

Answer same_user(DWORD pid) {
  if (pid == 0) return Answer::Unknown;
  if (pid == ::GetCurrentProcessId()) return Answer::Same;
  std::vector<char> ours;
  if (read_token_user(::GetCurrentProcess(), ours) != Answer::Same) return Answer::Unknown;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return from_failure();
  std::vector<char> theirs;
  Answer read = read_token_user(process, theirs);
  ::CloseHandle(process);
  if (read != Answer::Same) return read;
  const auto* our_user = reinterpret_cast<const TOKEN_USER*>(ours.data());
  const auto* their_user = reinterpret_cast<const TOKEN_USER*>(theirs.data());
  return ::EqualSid(our_user->User.Sid, their_user->User.Sid) ? Answer::Same : Answer::Other;
}

}  // namespace

bool peer_is_same_user(const TcpStream& accepted) {
  auto ours = accepted.local_address();
  auto theirs = accepted.peer_address();
  if (!ours || !theirs) return true;
  auto owner = owner_of(to_endpoint(*theirs), to_endpoint(*ours));
  if (!owner) return true;
  return same_user(*owner) != Answer::Other;
}

Ownership listening_socket_owner(const SocketAddress& address, std::optional<std::uint32_t> pid) {
  const auto owners = listener_owners(to_endpoint(address));
  if (owners.empty()) return Ownership::Unknown;  // Wine lists no listeners
  bool unknown = false;
  for (DWORD owner : owners) {
    if (owner == 0) {
      unknown = true;
      continue;
    }
    if (pid && owner != *pid) return Ownership::No;
    Answer user = same_user(owner);
    if (user == Answer::Other) return Ownership::No;
    if (user == Answer::Unknown) unknown = true;
  }
  return unknown ? Ownership::Unknown : Ownership::Yes;
}

bool may_write_to_listener(const SocketAddress& address, std::optional<std::uint32_t> pid) {
  return listening_socket_owner(address, pid) != Ownership::No;
}

}  // namespace vyn::platform
