// Who owns the sockets at either end of a loopback connection.
//
// Any local user can reach a loopback port, and any local process can take a port that a
// listener let go of. So a listener that should only hear from its own user asks the system
// who owns the connecting socket, and a sender asks who owns the socket listening at the
// address it is about to write a message to. The answers differ in how much they can be
// trusted, so a missing answer is treated differently per platform:
// - Linux: an exact netlink (NETLINK_SOCK_DIAG) query for the one socket answers with its
//   uid and inode in microseconds; where netlink is refused, the same rows are read from
//   /proc/net/tcp and tcp6, which the kernel makes by walking every socket. A socket's
//   process is the one with "socket:[inode]" among its /proc/PID/fd links. An owner that
//   cannot be found fails closed: the connection is refused, the message is not written.
// - Windows: GetExtendedTcpTable names the owning process of each connection and listening
//   socket, and the process token names its user. Emulations (Wine) may return no row or
//   fail the calls, so where the platform gives no answer the connection is trusted.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "socket.h"

namespace vyn::platform {

// True when the process at the other end of `accepted` (a connection from TcpListener)
// runs as the same OS user as this process; see above for a missing answer.
bool peer_is_same_user(const TcpStream& accepted);

enum class Ownership { Yes, No, Unknown };

// Whether the socket listening at `address` (bound to it exactly, or to the wildcard
// address of its family on the same port) belongs to this OS user and, when `pid` is
// given, to that process. No when nothing listens there; Unknown when the system does not
// tell.
Ownership listening_socket_owner(const SocketAddress& address,
                                 std::optional<std::uint32_t> pid = std::nullopt);

// Whether a message may be written to the listener at `address`: listening_socket_owner
// says Yes, or (only where the platform gives no reliable answer, see above) Unknown.
bool may_write_to_listener(const SocketAddress& address,
                           std::optional<std::uint32_t> pid = std::nullopt);

}  // namespace vyn::platform
