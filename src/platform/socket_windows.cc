// TCP on Windows: Winsock 2.
//
// Winsock quirks handled here:
// - WSAStartup must run before the first socket call; it is done once, on first use.
// - Sockets are created non-inheritable, so a child process started meanwhile (git) cannot
//   keep a connection open.
// - A non-blocking connect that fails is reported in select()'s exception set, not in its
//   write set (WSAPoll missed such failures on older Windows versions).
// - Windows raises no signal for a peer that has gone away; send() just fails.
// - There is no per-call MSG_DONTWAIT: the bounded waits (a write with a stall limit, the
//   wait for the peer's end) switch the socket to non-blocking mode for their duration.
// - A reset from the peer shows as WSAECONNRESET, reported as std::errc::connection_reset.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/deadline.h"
#include "platform/socket.h"
#include "platform/socket_ipv6.h"

namespace vyn::platform {
namespace {

// Sends are issued in pieces of this size: a single large blocking send to a peer that has
// reset the connection never returns under Wine.
constexpr std::size_t SEND_CHUNK_BYTES = 64 * 1024;

// Winsock's codes as the portable conditions the POSIX build reports, so that callers and
// tests can compare against std::errc on both; anything else stays a Windows code.
std::error_code wsa_error(int code) {
  switch (code) {
    case WSAECONNREFUSED: return std::make_error_code(std::errc::connection_refused);
    case WSAECONNRESET: return std::make_error_code(std::errc::connection_reset);
    case WSAECONNABORTED: return std::make_error_code(std::errc::connection_aborted);
    case WSAETIMEDOUT: return std::make_error_code(std::errc::timed_out);
    case WSAENOTCONN: return std::make_error_code(std::errc::not_connected);
    case WSAESHUTDOWN: return std::make_error_code(std::errc::broken_pipe);
    case WSAENETUNREACH: return std::make_error_code(std::errc::network_unreachable);
    case WSAEHOSTUNREACH: return std::make_error_code(std::errc::host_unreachable);
    case WSAEADDRNOTAVAIL: return std::make_error_code(std::errc::address_not_available);
    case WSAEAFNOSUPPORT: return std::make_error_code(std::errc::address_family_not_supported);
    case WSAEINVAL: return std::make_error_code(std::errc::invalid_argument);
    default: return {code, std::system_category()};
  }
}
std::error_code last_socket_error() { return wsa_error(::WSAGetLastError()); }

SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

bool winsock_ready() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

struct NativeAddress {
  sockaddr_storage storage{};
  int length = 0;
};

NativeAddress to_native(const SocketAddress& address) {
  NativeAddress native;
  if (address.is_v6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&native.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = ::htons(address.port);
    v6->sin6_scope_id = address.scope_id;
    std::memcpy(&v6->sin6_addr, address.bytes, 16);
    native.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&native.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = ::htons(address.port);
    std::memcpy(&v4->sin_addr, address.bytes, 4);
    native.length = sizeof(sockaddr_in);
  }
  return native;
}

std::optional<SocketAddress> from_native(const NativeAddress& native) {
  SocketAddress address;
  if (native.storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&native.storage);
    address.is_v6 = true;
    address.port = ::ntohs(v6->sin6_port);
    address.scope_id = v6->sin6_scope_id;
    std::memcpy(address.bytes, &v6->sin6_addr, 16);
    return address;
  }
  if (native.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&native.storage);
    address.port = ::ntohs(v4->sin_port);
    std::memcpy(address.bytes, &v4->sin_addr, 4);
    return address;
  }
  return std::nullopt;
}

std::expected<SOCKET, std::error_code> open_socket(int family) {
  if (!winsock_ready()) return std::unexpected(wsa_error(WSANOTINITIALISED));
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  return s;
}

bool set_nonblocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

enum class Wait { Read, Write };

// Waits up to `limit` (for ever without one) for `s` to become readable (Read), or writable
// or failed (Write; a finished or failed connect counts): true when ready, false on
// time-out.
std::expected<bool, std::error_code> wait_for(SOCKET s, Wait what,
                                              std::optional<std::chrono::milliseconds> limit) {
  timeval timeout{};
  if (limit) {
    auto count = std::clamp<long long>(limit->count(), 0, INT_MAX / 1000);
    timeout = {static_cast<long>(count / 1000), static_cast<long>((count % 1000) * 1000)};
  }
  timeval* bound = limit ? &timeout : nullptr;
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  int n = what == Wait::Read ? ::select(0, &ready, nullptr, nullptr, bound)
                             : ::select(0, nullptr, &ready, &failed, bound);
  if (n == SOCKET_ERROR) return std::unexpected(last_socket_error());
  return n > 0;
}

// Puts a socket in non-blocking mode for a scope and back in blocking mode afterwards.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(SOCKET s) : s_(s), ok_(set_nonblocking(s, true)) {}
  ~NonBlockingScope() {
    // Left non-blocking, the socket makes a later call fail (WSAEWOULDBLOCK), never succeed.
    if (ok_) set_nonblocking(s_, false);
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;
  bool ok() const { return ok_; }

 private:
  SOCKET s_;
  bool ok_;
};

void close_socket(std::intptr_t& handle) {
  // A failed close changes nothing: delivery is judged before, by the peer's end of the stream.
  if (handle != -1) ::closesocket(as_socket(handle));
  handle = -1;
}

}  // namespace

bool parse_ipv6_text(std::string_view text, std::uint8_t (&bytes)[16]) {
  in6_addr parsed{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &parsed) != 1) return false;
  std::memcpy(bytes, &parsed, 16);
  return true;
}

// ---- TcpStream ----

std::expected<TcpStream, std::error_code> TcpStream::connect(const SocketAddress& address,
                                                             std::chrono::milliseconds limit) {
  NativeAddress native = to_native(address);
  auto s = open_socket(native.storage.ss_family);
  if (!s) return std::unexpected(s.error());
  TcpStream stream(static_cast<std::intptr_t>(*s));
  // Connect without blocking so that the wait can be bounded, then go back to blocking I/O.
  if (!set_nonblocking(*s, true)) return std::unexpected(last_socket_error());
  if (::connect(*s, reinterpret_cast<const sockaddr*>(&native.storage), native.length) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_socket_error());
    auto ready = wait_for(*s, Wait::Write, limit);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(*s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
      return std::unexpected(last_socket_error());
    }
    if (error != 0) return std::unexpected(wsa_error(error));
  }
  if (!set_nonblocking(*s, false)) return std::unexpected(last_socket_error());
  return stream;
}

std::expected<void, std::error_code> TcpStream::write_all(
    std::span<const char> bytes, std::optional<std::chrono::milliseconds> stall_limit) {
  if (handle_ == -1) return std::unexpected(std::make_error_code(std::errc::not_connected));
  SOCKET s = as_socket(handle_);
  NonBlockingScope nonblocking(s);
  if (!nonblocking.ok()) return std::unexpected(last_socket_error());
  while (!bytes.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), SEND_CHUNK_BYTES));
    int sent = ::send(s, bytes.data(), chunk, 0);
    if (sent != SOCKET_ERROR) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_socket_error());
    auto ready = wait_for(s, Wait::Write, stall_limit);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  return {};
}

std::expected<void, std::error_code> TcpStream::shutdown_send() {
  if (handle_ == -1) return std::unexpected(std::make_error_code(std::errc::not_connected));
  if (::shutdown(as_socket(handle_), SD_SEND) != 0) return std::unexpected(last_socket_error());
  return {};
}

std::expected<TcpStream::PeerEnd, std::error_code> TcpStream::wait_for_peer_end(
    std::chrono::milliseconds limit) {
  if (handle_ == -1) return std::unexpected(std::make_error_code(std::errc::not_connected));
  SOCKET s = as_socket(handle_);
  NonBlockingScope nonblocking(s);
  if (!nonblocking.ok()) return std::unexpected(last_socket_error());
  const auto deadline = Deadline::after(limit);
  char discarded[4096];
  for (;;) {
    int got = ::recv(s, discarded, static_cast<int>(sizeof discarded), 0);
    if (got == 0) return PeerEnd::Closed;
    if (got == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) {
      return std::unexpected(last_socket_error());
    }
    if (deadline.passed()) return PeerEnd::StillOpen;
    if (got > 0) continue;
    auto ready = wait_for(s, Wait::Read, deadline.left());
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return PeerEnd::StillOpen;
  }
}

std::expected<void, std::error_code> TcpStream::flush() {
  // The socket has no user-space buffer: every byte was handed to Winsock by write_all.
  if (handle_ == -1) return std::unexpected(std::make_error_code(std::errc::not_connected));
  return {};
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer) {
  if (handle_ == -1) return std::unexpected(std::make_error_code(std::errc::not_connected));
  int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  int got = ::recv(as_socket(handle_), buffer.data(), want, 0);
  if (got == SOCKET_ERROR) return std::unexpected(last_socket_error());
  return static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer,
                                                                 std::chrono::milliseconds limit) {
  if (handle_ == -1) return std::unexpected(std::make_error_code(std::errc::not_connected));
  auto ready = wait_for(as_socket(handle_), Wait::Read, limit);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  return read_some(buffer);
}

std::optional<SocketAddress> TcpStream::local_address() const {
  if (handle_ == -1) return std::nullopt;
  NativeAddress native;
  native.length = sizeof native.storage;
  if (::getsockname(as_socket(handle_), reinterpret_cast<sockaddr*>(&native.storage),
                    &native.length) != 0) {
    return std::nullopt;
  }
  return from_native(native);
}

std::optional<SocketAddress> TcpStream::peer_address() const {
  if (handle_ == -1) return std::nullopt;
  NativeAddress native;
  native.length = sizeof native.storage;
  if (::getpeername(as_socket(handle_), reinterpret_cast<sockaddr*>(&native.storage),
                    &native.length) != 0) {
    return std::nullopt;
  }
  return from_native(native);
}

void TcpStream::close() { close_socket(handle_); }

void TcpStream::reset() {
  if (handle_ == -1) return;
  // A zero linger time makes closesocket() send a reset and drop anything still queued.
  LINGER abortive{1, 0};
  // Should the option not take, the close below is orderly instead: reset serves only tests.
  ::setsockopt(as_socket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
  close_socket(handle_);
}

// ---- TcpListener ----

std::expected<TcpListener, std::error_code> TcpListener::listen_loopback(
    std::optional<int> backlog) {
  auto s = open_socket(AF_INET);
  if (!s) return std::unexpected(s.error());
  TcpListener listener(static_cast<std::intptr_t>(*s), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(*s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(*s, backlog.value_or(SOMAXCONN)) != 0) {
    return std::unexpected(last_socket_error());
  }
  int size = sizeof address;
  if (::getsockname(*s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::unexpected(last_socket_error());
  }
  listener.port_ = ::ntohs(address.sin_port);
  return listener;
}

std::expected<bool, std::error_code> TcpListener::wait_for_connection(
    std::chrono::milliseconds limit) {
  if (handle_ == -1) return std::unexpected(std::make_error_code(std::errc::not_connected));
  return wait_for(as_socket(handle_), Wait::Read, limit);
}

std::expected<TcpStream, std::error_code> TcpListener::accept(std::chrono::milliseconds limit) {
  if (handle_ == -1) return std::unexpected(std::make_error_code(std::errc::not_connected));
  auto ready = wait_for(as_socket(handle_), Wait::Read, limit);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  SOCKET s = ::accept(as_socket(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  // Left inheritable, the socket could only leak into a child started meanwhile; tests only.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return TcpStream(static_cast<std::intptr_t>(s));
}

void TcpListener::close() { close_socket(handle_); }

// ---- Probing many addresses at once ----

namespace {

static_assert(PROBES_IN_FLIGHT <= FD_SETSIZE, "a batch of probes must fit in one fd_set");

// The connects of one batch still waiting for an answer, with the index of each one's address;
// closes whatever is left when it goes.
class PendingConnects {
 public:
  PendingConnects() = default;
  PendingConnects(const PendingConnects&) = delete;
  PendingConnects& operator=(const PendingConnects&) = delete;
  ~PendingConnects() {
    for (SOCKET s : sockets_) ::closesocket(s);
  }

  void add(SOCKET s, std::size_t index) {
    sockets_.push_back(s);
    indices_.push_back(index);
  }
  bool empty() const { return sockets_.empty(); }
  std::size_t size() const { return sockets_.size(); }
  SOCKET socket(std::size_t i) const { return sockets_[i]; }
  std::size_t index(std::size_t i) const { return indices_[i]; }

  // Closes the connect at position i; the last one takes its place.
  void finish(std::size_t i) {
    ::closesocket(sockets_[i]);
    sockets_[i] = sockets_.back();
    indices_[i] = indices_.back();
    sockets_.pop_back();
    indices_.pop_back();
  }

 private:
  std::vector<SOCKET> sockets_;
  std::vector<std::size_t> indices_;
};

bool connect_succeeded(SOCKET s) {
  int error = 0;
  int size = sizeof error;
  return ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
         error == 0;
}

// Starts the connect of `address`: it is accepted at once, left in `pending`, or has failed.
bool start_probe(const SocketAddress& address, std::size_t index, PendingConnects& pending) {
  NativeAddress native = to_native(address);
  auto s = open_socket(native.storage.ss_family);
  // A probe that cannot even start counts as refused: its row is then reported stale.
  if (!s) return false;
  if (!set_nonblocking(*s, true)) {
    ::closesocket(*s);
    return false;
  }
  if (::connect(*s, reinterpret_cast<const sockaddr*>(&native.storage), native.length) == 0) {
    ::closesocket(*s);
    return true;
  }
  if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    pending.add(*s, index);
  } else {
    ::closesocket(*s);
  }
  return false;
}

// Waits with select() rather than WSAPoll, which missed failed connects on older Windows
// versions: a finished connect is in the write set, a failed one in the exception set.
void probe_batch(std::span<const SocketAddress> batch, std::size_t first,
                 std::chrono::milliseconds limit, std::vector<bool>& accepted) {
  PendingConnects pending;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (start_probe(batch[i], first + i, pending)) accepted[first + i] = true;
  }
  const auto deadline = Deadline::after(limit);
  while (!pending.empty()) {
    auto count = std::min<long long>(deadline.left().count(), INT_MAX / 1000);
    timeval timeout{static_cast<long>(count / 1000), static_cast<long>((count % 1000) * 1000)};
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      FD_SET(pending.socket(i), &writable);
      FD_SET(pending.socket(i), &failed);
    }
    if (::select(0, nullptr, &writable, &failed, &timeout) == SOCKET_ERROR) return;
    // Backwards, so that the entry finish() moves into place has been looked at already.
    for (std::size_t i = pending.size(); i-- > 0;) {
      SOCKET s = pending.socket(i);
      bool connected = FD_ISSET(s, &writable) != 0;
      bool refused = FD_ISSET(s, &failed) != 0;
      if (!connected && !refused) continue;
      accepted[pending.index(i)] = connected && !refused && connect_succeeded(s);
      pending.finish(i);
    }
    if (deadline.passed()) return;
  }
}

}  // namespace

std::vector<bool> probe_connect_all(std::span<const SocketAddress> addresses,
                                    std::chrono::milliseconds limit) {
  std::vector<bool> accepted(addresses.size(), false);
  if (!winsock_ready()) return accepted;
  for (std::size_t first = 0; first < addresses.size(); first += PROBES_IN_FLIGHT) {
    auto batch = addresses.subspan(first, std::min(PROBES_IN_FLIGHT, addresses.size() - first));
    probe_batch(batch, first, limit, accepted);
  }
  return accepted;
}

}  // namespace vyn::platform
