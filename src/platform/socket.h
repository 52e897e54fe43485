// TCP connections to and from numeric socket addresses.
//
// What send and the doctor need: parse "a.b.c.d:port" or "[v6]:port" (never a host
// name, never DNS), connect within a time limit, write everything (optionally giving up on a
// peer that stops reading), end the sending side, wait for the peer to end the connection,
// close. A peer that closes early yields an error from write_all; it never raises a signal.
// Each TcpStream belongs to one thread. And what a listener on the loopback interface needs
// (vyn's own, and tests that play an agent's): TcpListener, reads with or without a limit,
// and the two addresses of a connection (peer.h asks who owns the other end).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace vyn::platform {

struct SocketAddress {
  bool is_v6 = false;
  std::uint8_t bytes[16] = {};  // 4 used for IPv4, in network order
  std::uint32_t scope_id = 0;   // IPv6 only
  std::uint16_t port = 0;

  // True for 127.0.0.0/8 and ::1, the addresses that never leave this machine.
  bool is_loopback() const;
};

// Parses an IPv4 address with a port ("127.0.0.1:50123") or a bracketed IPv6 address with
// a port ("[::1]:50123"). Anything else, including host names and stray characters, is
// refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

class TcpStream {
 public:
  // Connects to `address`, giving up after `limit`.
  static std::expected<TcpStream, std::error_code> connect(const SocketAddress& address,
                                                           std::chrono::milliseconds limit);

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // How the peer's side ended while wait_for_peer_end waited.
  enum class PeerEnd { Closed, StillOpen };

  // Writes every byte, retrying short writes; the first failure is returned. With a
  // `stall_limit`, a write during which the peer takes no byte for that long fails with
  // std::errc::timed_out, so a peer that stopped reading cannot hold the caller for ever.
  std::expected<void, std::error_code> write_all(
      std::span<const char> bytes,
      std::optional<std::chrono::milliseconds> stall_limit = std::nullopt);

  // Pushes written bytes towards the peer (a no-op for an unbuffered socket).
  std::expected<void, std::error_code> flush();

  // Ends the sending side: the peer reads the end of the stream. Reading stays possible.
  std::expected<void, std::error_code> shutdown_send();

  // Waits up to `limit` for the peer to end the connection, discarding whatever it sends:
  // Closed for an orderly end, StillOpen when the limit passed first, and the error (for
  // instance std::errc::connection_reset) when the peer reset the connection or it failed.
  std::expected<PeerEnd, std::error_code> wait_for_peer_end(std::chrono::milliseconds limit);

  // Reads what has arrived (waiting for at least one byte); 0 means the peer has closed.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer);

  // Like read_some, but fails with std::errc::timed_out when no byte arrived within `limit`.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer,
                                                        std::chrono::milliseconds limit);

  // The address of this end and of the other end of the connection; nothing when the
  // system cannot tell (a closed socket).
  std::optional<SocketAddress> local_address() const;
  std::optional<SocketAddress> peer_address() const;

  // Closes the connection; also done by the destructor.
  void close();

  // Closes the connection abortively: the peer sees a reset, not an orderly end.
  void reset();

 private:
  friend class TcpListener;
  explicit TcpStream(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// A listening socket on 127.0.0.1, on a port the system picks.
class TcpListener {
 public:
  // Listens with `backlog` connections queued at most; by default the system's largest
  // (SOMAXCONN), so that a burst of connections waits instead of being refused.
  static std::expected<TcpListener, std::error_code> listen_loopback(
      std::optional<int> backlog = std::nullopt);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return port_; }

  // Waits up to `limit` until a connection is waiting to be accepted, without accepting it:
  // true when one is, false when the limit passed.
  std::expected<bool, std::error_code> wait_for_connection(std::chrono::milliseconds limit);

  // Waits up to `limit` for the next connection; std::errc::timed_out when none came.
  std::expected<TcpStream, std::error_code> accept(std::chrono::milliseconds limit);

  // Stops listening; also done by the destructor.
  void close();

 private:
  TcpListener(std::intptr_t handle, std::uint16_t port) : handle_(handle), port_(port) {}
  std::intptr_t handle_ = -1;
  std::uint16_t port_ = 0;
};

// At most this many connects of probe_connect_all are in flight at once (a Windows fd_set
// holds 64 sockets).
inline constexpr std::size_t PROBES_IN_FLIGHT = 64;

// Tries a TCP connection to every address and reports, in the same order, which ones accepted
// within `limit`. The connects start together without blocking and are waited for together,
// PROBES_IN_FLIGHT at a time, so unreachable addresses cost about one `limit` per batch rather
// than one per address. An accepted connection is closed at once without sending anything; a
// socket that cannot be made counts as not accepted.
std::vector<bool> probe_connect_all(std::span<const SocketAddress> addresses,
                                    std::chrono::milliseconds limit);

}  // namespace vyn::platform
