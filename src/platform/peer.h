// Who is at the other end of an accepted loopback connection.
//
// Any local user can reach a loopback port, so a listener that should only hear from its own
// user asks the system which user owns the connecting socket. The answers differ in how
// much they can be trusted, so a missing answer is treated differently per platform:
// - Linux: the connecting socket is a row of /proc/net/tcp or /proc/net/tcp6 (an IPv4 peer
//   may appear in tcp6 as ::ffff:a.b.c.d) carrying its owner's uid. The row exists from the
//   moment the connection is accepted, so a connection whose owner cannot be found is
//   refused.
// - Windows: GetExtendedTcpTable names the connection's owning process, whose token names
//   its user. Emulations (Wine) may return no row or fail the calls, so where the platform
//   gives no answer the connection is accepted.
// Stateless; any thread.
#pragma once

#include "socket.h"

namespace vyn::platform {

// True when the process at the other end of `accepted` (a connection from TcpListener)
// runs as the same OS user as this process; see above for a missing answer.
bool peer_is_same_user(const TcpStream& accepted);

}  // namespace vyn::platform
