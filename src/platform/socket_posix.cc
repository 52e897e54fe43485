/*
 * Implements the stream, the listener and the batch prober on POSIX sockets, with poll() doing the
 * bounded waits. Addresses pass through to_native on their way to the kernel and through
 * from_native on their way back. A stream is connected in non-blocking mode and then switched to
 * blocking; from there, write_all and wait_for_peer_end ask for non-blocking behaviour call by
 * call, while read_some relies on the blocking mode. The time limits of streams and listeners go
 * through wait_for, which resumes after signals without extending the limit. The prober instead
 * polls a whole batch of connects against one shared deadline.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/deadline.h"
#include "platform/helpers_posix.h"
#include "platform/socket_ipv6.h"

namespace vyn::platform {
namespace {

using posix::close_fd;
using posix::set_nonblocking;

// Sockets report their failures in the system category, as on Windows.
std::error_code last_socket_error() { return {errno, std::system_category()}; }

// A socket address in the form the kernel takes.
struct NativeAddress {
  // Zeroed, so fields that to_native leaves alone, such as the IPv6 flow label, reach the kernel
  // as 0.
  sockaddr_storage storage{};
  // For connect() this is the size of the concrete IPv4 or IPv6 structure. For getsockname() and
  // getpeername() it must hold the capacity on entry, and the kernel overwrites it with the size
  // used.
  socklen_t length = 0;
};

// Only the port needs converting: address.bytes is already in network order and is copied as it
// stands. Port 50123 (0xC3CB), for instance, is laid out as the bytes C3 CB whatever the machine's
// own byte order.
NativeAddress to_native(const SocketAddress& address) {
  NativeAddress native;
  if (address.is_v6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&native.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    v6->sin6_scope_id = address.scope_id;
    std::memcpy(&v6->sin6_addr, address.bytes, 16);
    native.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&native.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    std::memcpy(&v4->sin_addr, address.bytes, 4);
    native.length = sizeof(sockaddr_in);
  }
  return native;
}

// The reverse of to_native. The family the kernel filled in decides how the storage is read, and a
// family other than IPv4 or IPv6 gives nothing.
std::optional<SocketAddress> from_native(const NativeAddress& native) {
  SocketAddress address;
  if (native.storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&native.storage);
    address.is_v6 = true;
    address.port = ntohs(v6->sin6_port);
    address.scope_id = v6->sin6_scope_id;
    std::memcpy(address.bytes, &v6->sin6_addr, 16);
    return address;
  }
  if (native.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&native.storage);
    address.port = ntohs(v4->sin_port);
    std::memcpy(address.bytes, &v4->sin_addr, 4);
    return address;
  }
  return std::nullopt;
}

// Waits for `events` on `fd` for at most `limit` (for ever without one), going on after
// interruptions: true when ready, false on time-out.
std::expected<bool, std::error_code> wait_for(int fd, short events,
                                              std::optional<std::chrono::milliseconds> limit) {
  // The deadline is fixed once, outside the loop, so retries share one limit: a 500 ms wait
  // interrupted after 200 ms goes on for about 300 ms, not another 500.
  const auto deadline = limit ? Deadline::after(*limit) : Deadline::never();
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, limit ? deadline.left_ms() : -1);
    // The returned events are not examined. poll() also reports errors and hang-ups that were not
    // asked for, so true means "the next call will not wait", and the caller learns of a failure
    // from that call or from SO_ERROR.
    if (ready > 0) return true;
    if (ready == 0) {
      // A poll() that comes back empty before the deadline has passed is simply repeated.
      if (deadline.passed()) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(last_socket_error());
  }
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// The text is copied into a std::string because inet_pton needs a terminating null, which a
// string_view does not promise. On failure `bytes` is left untouched.
bool parse_ipv6_text(std::string_view text, std::uint8_t (&bytes)[16]) {
  in6_addr parsed{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), &parsed) != 1) return false;
  std::memcpy(bytes, &parsed, 16);
  return true;
}

// ---- TcpStream ----

std::expected<TcpStream, std::error_code> TcpStream::connect(const SocketAddress& address,
                                                             std::chrono::milliseconds limit) {
  NativeAddress native = to_native(address);
  // Connect without blocking so that the wait can be bounded, then go back to blocking I/O.
  int fd = ::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_socket_error());
  // The stream owns the descriptor from here on, so each early return below closes it through the
  // destructor.
  TcpStream stream(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&native.storage), native.length) != 0) {
    // An interrupted connect carries on in the background just like one in progress, so both are
    // waited for; calling connect() again would not restart it.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_socket_error());
    auto ready = wait_for(fd, POLLOUT, limit);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
    // A socket becomes writable when its connect fails as well as when it succeeds. SO_ERROR tells
    // the two apart: 0 means connected, anything else is the reason for the failure.
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return std::unexpected(last_socket_error());
    }
    if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  }
  // read_some without a limit depends on this: on a non-blocking socket its recv() would fail
  // instead of waiting for the first byte.
  if (!set_nonblocking(fd, false)) return std::unexpected(last_socket_error());
  return stream;
}

// After an error, part of the data may already have been sent, and the caller is not told how
// much. An empty span succeeds without touching the socket.
std::expected<void, std::error_code> TcpStream::write_all(
    std::span<const char> bytes, std::optional<std::chrono::milliseconds> stall_limit) {
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of killing the process.
    // MSG_DONTWAIT: a full send buffer is waited for below, where the wait can be bounded.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      // Drops what the kernel took: if 4 of 10 bytes went out, the next round offers the remaining
      // 6.
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) return std::unexpected(last_socket_error());
    // The limit starts afresh at each wait, so it bounds one stall and not the whole write: with
    // 100 ms, a peer that makes room every 50 ms can keep a long write going well past 100 ms.
    auto ready = wait_for(fd, POLLOUT, stall_limit);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  return {};
}

std::expected<void, std::error_code> TcpStream::shutdown_send() {
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  if (::shutdown(static_cast<int>(handle_), SHUT_WR) != 0)
    return std::unexpected(last_socket_error());
  return {};
}

std::expected<TcpStream::PeerEnd, std::error_code> TcpStream::wait_for_peer_end(
    std::chrono::milliseconds limit) {
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  int fd = static_cast<int>(handle_);
  // One deadline covers the whole loop, so a peer that keeps sending cannot prolong the wait.
  const auto deadline = Deadline::after(limit);
  char discarded[4096];
  for (;;) {
    // The socket itself is in blocking mode; without MSG_DONTWAIT this call could sit past the
    // deadline.
    ssize_t got = ::recv(fd, discarded, sizeof discarded, MSG_DONTWAIT);
    if (got == 0) return PeerEnd::Closed;
    if (got < 0 && errno != EINTR && !would_block(errno))
      return std::unexpected(last_socket_error());
    // Checked after recv(), so even a zero limit gets one read, and an end that has already
    // arrived is reported as Closed.
    if (deadline.passed()) return PeerEnd::StillOpen;
    // More data may be queued, or the call was interrupted, so read again at once. Only an empty
    // receive queue leads to the poll below.
    if (got > 0 || errno == EINTR) continue;
    auto ready = wait_for(fd, POLLIN, deadline.left());
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return PeerEnd::StillOpen;
  }
}

std::expected<void, std::error_code> TcpStream::flush() {
  // The socket has no user-space buffer: every byte was handed to the kernel by write_all.
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  return {};
}

// An empty buffer may also give 0, so a caller that takes 0 as the peer's end must offer room for
// at least one byte.
std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer) {
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  for (;;) {
    ssize_t got = ::recv(static_cast<int>(handle_), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_socket_error());
  }
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer,
                                                                 std::chrono::milliseconds limit) {
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  // POLLIN is also raised by the end of the stream and by errors, so those come back promptly from
  // the read below rather than as a time-out.
  auto ready = wait_for(static_cast<int>(handle_), POLLIN, limit);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  return read_some(buffer);
}

std::optional<SocketAddress> TcpStream::local_address() const {
  if (handle_ < 0) return std::nullopt;
  NativeAddress native;
  native.length = sizeof native.storage;
  if (getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&native.storage),
                  &native.length) != 0) {
    return std::nullopt;
  }
  return from_native(native);
}

std::optional<SocketAddress> TcpStream::peer_address() const {
  if (handle_ < 0) return std::nullopt;
  NativeAddress native;
  native.length = sizeof native.storage;
  if (getpeername(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&native.storage),
                  &native.length) != 0) {
    return std::nullopt;
  }
  return from_native(native);
}

void TcpStream::close() { close_fd(handle_); }

void TcpStream::reset() {
  if (handle_ < 0) return;
  // A zero linger time makes close() send a reset and drop anything still queued.
  linger abortive{1, 0};
  // Should the option not take, the close below is orderly instead: reset serves only tests.
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close_fd(handle_);
}

// ---- TcpListener ----

std::expected<TcpListener, std::error_code> TcpListener::listen_loopback(
    std::optional<int> backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_socket_error());
  // Owns the descriptor before the steps that can fail; the port stays 0 until the kernel has been
  // asked for it.
  TcpListener listener(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind() pick a free port, which getsockname() then reads back into the same
  // structure.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog.value_or(SOMAXCONN)) != 0) {
    return std::unexpected(last_socket_error());
  }
  socklen_t size = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::unexpected(last_socket_error());
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

std::expected<bool, std::error_code> TcpListener::wait_for_connection(
    std::chrono::milliseconds limit) {
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  // The connection stays in the queue, so a following accept() can still take it.
  return wait_for(static_cast<int>(handle_), POLLIN, limit);
}

std::expected<TcpStream, std::error_code> TcpListener::accept(std::chrono::milliseconds limit) {
  if (handle_ < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  auto ready = wait_for(static_cast<int>(handle_), POLLIN, limit);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  for (;;) {
    // SOCK_CLOEXEC is set as the descriptor is created, leaving no moment in which a child process
    // could inherit it. The peer's address is not collected here; peer_address() can ask for it
    // later.
    int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(fd);
    if (errno != EINTR) return std::unexpected(last_socket_error());
  }
}

void TcpListener::close() { close_fd(handle_); }

// ---- Probing many addresses at once ----

namespace {

// The connects of one batch still waiting for an answer, with the index of each one's address;
// closes whatever is left when it goes.
class PendingConnects {
 public:
  PendingConnects() = default;
  PendingConnects(const PendingConnects&) = delete;
  PendingConnects& operator=(const PendingConnects&) = delete;
  // Lets probe_batch return at any point, on time-out or on a poll() failure, without leaking the
  // connects it gave up on.
  ~PendingConnects() {
    for (const pollfd& entry : entries_) ::close(entry.fd);
  }

  void add(int fd, std::size_t index) {
    entries_.push_back(pollfd{fd, POLLOUT, 0});
    indices_.push_back(index);
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Mutable because poll() writes its results into the entries.
  std::vector<pollfd>& entries() { return entries_; }
  std::size_t index(std::size_t i) const { return indices_[i]; }

  // Closes the connect at position i; the last one takes its place.
  void finish(std::size_t i) {
    ::close(entries_[i].fd);
    // With entries 0 to 3, finish(1) moves entry 3 into position 1 and leaves three. Both vectors
    // must change together, or a result would be recorded for the wrong address.
    entries_[i] = entries_.back();
    indices_[i] = indices_.back();
    entries_.pop_back();
    indices_.pop_back();
  }

 private:
  // Kept apart from indices_ because poll() needs a plain contiguous array of pollfd; position i
  // in both vectors describes the same connect.
  std::vector<pollfd> entries_;
  std::vector<std::size_t> indices_;
};

// Meant for a connect that poll() has reported as finished; a pending error, or a failure to read
// it, counts as not accepted.
bool connect_succeeded(int fd) {
  int error = 0;
  socklen_t size = sizeof(error);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Starts the connect of `address`: it is accepted at once, left in `pending`, or has failed.
bool start_probe(const SocketAddress& address, std::size_t index, PendingConnects& pending) {
  NativeAddress native = to_native(address);
  int fd = ::socket(native.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A probe that cannot even start counts as refused: its row is then reported stale.
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&native.storage), native.length) == 0) {
    ::close(fd);
    return true;
  }
  if (errno == EINPROGRESS || errno == EINTR) {
    pending.add(fd, index);
  } else {
    ::close(fd);
  }
  // False covers both "failed" and "still pending"; for a pending one, probe_batch records the
  // outcome later.
  return false;
}

// `first` is the position of the batch within the full list: entry 3 of the batch starting at 64
// is recorded in accepted[67].
void probe_batch(std::span<const SocketAddress> batch, std::size_t first,
                 std::chrono::milliseconds limit, std::vector<bool>& accepted) {
  PendingConnects pending;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (start_probe(batch[i], first + i, pending)) accepted[first + i] = true;
  }
  // The clock starts once the whole batch has been launched, so the last address gets as long as
  // the first.
  const auto deadline = Deadline::after(limit);
  while (!pending.empty()) {
    int ready = ::poll(pending.entries().data(), pending.size(), deadline.left_ms());
    if (ready < 0 && errno != EINTR) return;  // what is still pending counts as refused
    // Backwards, so that the entry finish() moves into place has been looked at already.
    for (std::size_t i = pending.size(); ready > 0 && i-- > 0;) {
      if (pending.entries()[i].revents == 0) continue;
      accepted[pending.index(i)] = connect_succeeded(pending.entries()[i].fd);
      pending.finish(i);
    }
    // Connects still unanswered keep their initial false and are closed by the destructor of
    // `pending`.
    if (deadline.passed()) return;
  }
}

}  // namespace

std::vector<bool> probe_connect_all(std::span<const SocketAddress> addresses,
                                    std::chrono::milliseconds limit) {
  // Everything starts as not accepted, so only a successful connect has to be recorded as true.
  std::vector<bool> accepted(addresses.size(), false);
  for (std::size_t first = 0; first < addresses.size(); first += PROBES_IN_FLIGHT) {
    // The last batch may be shorter: 150 addresses are probed as 64, 64 and 22, taking about three
    // limits at worst.
    auto batch = addresses.subspan(first, std::min(PROBES_IN_FLIGHT, addresses.size() - first));
    probe_batch(batch, first, limit, accepted);
  }
  return accepted;
}

}  // namespace vyn::platform
