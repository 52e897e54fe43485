// Small helpers that the POSIX files of the platform layer share (not a public header).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace vyn::platform::posix {

// The failure in errno, as an error code.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor held in an intptr_t (-1 for none) and marks it closed. A failed close
// changes nothing: what was written has been judged before.
inline void close_fd(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

// Turns O_NONBLOCK on or off; false when fcntl fails.
inline bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Writes all of `bytes` to `fd`, again after an interrupted or short write; the first
// failure's error.
inline std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace vyn::platform::posix
